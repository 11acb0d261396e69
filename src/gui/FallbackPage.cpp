/*
 * Edits the server's fallback setting on a settings page. Fill puts a TFallbackSetting into the
 * fields, Taken reads the fields back with the file and source trimmed, and Problem checks exactly
 * what Taken returns. BrowseFile fills the file field from a file dialog.
 */
#include "gui/FallbackPage.h"

#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "gui/QtText.h"
#include "gui/ServerSettingsRules.h"

namespace brivanta::gui {

TFallbackPage::TFallbackPage(QWidget* parent) : QWidget(parent) {
    auto* form = new QFormLayout(this);
    file_ = new QLineEdit;
    file_->setObjectName("EFallbackFile");
    file_->setPlaceholderText(QStringLiteral("WAV, MP3, FLAC or Ogg, played looped; empty: off"));
    auto* browse = new QPushButton(QStringLiteral("..."));
    browse->setObjectName("SBFallbackBrowse");
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(file_, 1);
    fileRow->addWidget(browse);
    form->addRow(QStringLiteral("File"), fileRow);
    source_ = new QLineEdit;
    source_->setObjectName("EFallbackSource");
    // The placeholder text describes the rule: the source is used only when no file is set.
    source_->setPlaceholderText(QStringLiteral("host:port of another server; used without a file"));
    form->addRow(QStringLiteral("Source"), source_);
    sourcePassword_ = new QLineEdit;
    sourcePassword_->setObjectName("EFallbackSourcePassword");
    sourcePassword_->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("Source password"), sourcePassword_);

    silenceLevel_ = new QSpinBox;
    silenceLevel_->setObjectName("EFallbackSilenceLevel");
    // The silence level is a peak between -90 and 0 dB.
    silenceLevel_->setRange(-90, 0);
    silenceLevel_->setSuffix(QStringLiteral(" dB"));
    silenceLevel_->setToolTip(QStringLiteral("The input's peak below this counts as silence"));
    form->addRow(QStringLiteral("Silence level"), silenceLevel_);
    silenceSeconds_ = new QSpinBox;
    silenceSeconds_->setObjectName("EFallbackSilenceSeconds");
    silenceSeconds_->setRange(0, 3600);
    // 0 seconds is shown as "off" through the special value text.
    silenceSeconds_->setSpecialValueText(QStringLiteral("off"));
    silenceSeconds_->setToolTip(QStringLiteral("Seconds of silence before the fallback plays"));
    form->addRow(QStringLiteral("Silence time (sec)"), silenceSeconds_);

    auto* note = new QLabel(
        QStringLiteral("The file (or, without one, the source's stream) plays instead of the "
                       "input when the input device is lost or does not start (at once) or stays "
                       "below the level for the silence time. The input is taken back once it "
                       "has been above the level for %1 s.")
            .arg(server::kFallbackReturnSeconds));
    note->setObjectName("LFallbackRule");
    note->setWordWrap(true);
    form->addRow(note);
    connect(browse, &QPushButton::clicked, this, [this] { BrowseFile(); });
}

void TFallbackPage::Fill(const server::TFallbackSetting& settings) {
    file_->setText(Qs(settings.File));
    source_->setText(Qs(settings.Source));
    sourcePassword_->setText(Qs(settings.SourcePassword));
    silenceLevel_->setValue(settings.SilenceLevel);
    silenceSeconds_->setValue(settings.SilenceSeconds);
}

std::string TFallbackPage::Problem() const {
    // Checks the trimmed values, so spaces around a file or source do not cause a problem.
    return FallbackProblem(Taken());
}

server::TFallbackSetting TFallbackPage::Taken() const {
    // Values go in TFallbackSetting's field order: file, silence level, silence seconds, source,
    // password. The password is not trimmed, so its spaces stay part of it.
    return {Std(file_->text().trimmed()), silenceLevel_->value(), silenceSeconds_->value(),
            Std(source_->text().trimmed()), Std(sourcePassword_->text())};
}

void TFallbackPage::BrowseFile() {
    // The dialog opens at the current file. Cancelling returns an empty name, which leaves the
    // field unchanged.
    const QString file = QFileDialog::getOpenFileName(
        this, QStringLiteral("Fallback file"), file_->text(),
        QStringLiteral("Audio files (*.wav *.mp3 *.flac *.ogg *.opus);;All files (*)"));
    if (!file.isEmpty()) {
        file_->setText(file);
    }
}

}  // namespace brivanta::gui
