/*
 * Builds the backup-and-fallback settings page as a form and moves values between it and a
 * client::TSetting. The constructor creates every widget once. Fill copies settings into the
 * widgets, and Choices reads the text fields trimmed. Take writes everything back, reusing Choices
 * for the trimmed strings and reading the passwords and spin boxes itself. The three backup rows
 * are matched to their settings fields through a table of member pointers, so the loops reach
 * Backup1..Backup3 and their passwords by index.
 */
#include "gui/BackupPage.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "gui/QtText.h"

namespace brivanta::gui {

namespace {

QLineEdit* Edit(const QString& name, const char* hint) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setPlaceholderText(QString::fromLatin1(hint));
    return edit;
}

std::string Trimmed(const QLineEdit* edit) {
    return Std(edit->text().trimmed());
}

// The settings' backup fields, one row a server.
struct TBackupFields {
    // Pointers to members of client::TSetting, so row i reads and writes settings.*address without
    // naming the field.
    std::string client::TSetting::*address;
    std::string client::TSetting::*password;
};
// Entry i is row i, the widgets named EBackup{i+1} and EBackup{i+1}Pass.
constexpr TBackupFields kBackupFields[] = {
    {&client::TSetting::Backup1, &client::TSetting::Backup1Password},
    {&client::TSetting::Backup2, &client::TSetting::Backup2Password},
    {&client::TSetting::Backup3, &client::TSetting::Backup3Password},
};

}  // namespace

TBackupPage::TBackupPage(QWidget* parent) : QWidget(parent) {
    // The layout is installed on the page, and widgets and row layouts added to it are reparented
    // to the page, which deletes them; the raw pointers are never freed by hand.
    auto* form = new QFormLayout(this);
    for (int i = 0; i < 3; ++i) {
        backups_[i] = Edit(QStringLiteral("EBackup%1").arg(i + 1), "host:port, empty: none");
        backupPasswords_[i] = Edit(QStringLiteral("EBackup%1Pass").arg(i + 1), "as Password");
        // Passwords start hidden, matching the check box, which starts unchecked.
        backupPasswords_[i]->setEchoMode(QLineEdit::Password);
        auto* row = new QHBoxLayout;
        row->addWidget(backups_[i], 3);
        row->addWidget(backupPasswords_[i], 2);
        form->addRow(QStringLiteral("Backup server %1").arg(i + 1), row);
    }
    showPasswords_ = new QCheckBox(QStringLiteral("Show passwords"));
    showPasswords_->setObjectName("CBShowBackupPass");
    // An empty label puts the check box in the field column under the password rows.
    form->addRow(QString(), showPasswords_);

    paths_ = new QSpinBox;
    paths_->setObjectName("EPaths");
    paths_->setRange(1, 2);
    paths_->setToolTip(
        QStringLiteral("Connections at once; the second goes to backup server 1 when set"));
    form->addRow(QStringLiteral("Paths"), paths_);
    for (int i = 0; i < 2; ++i) {
        bindAddresses_[i] =
            Edit(QStringLiteral("EBindAddress%1").arg(i + 1), "local address, empty: any");
        form->addRow(QStringLiteral("Bind address %1").arg(i + 1), bindAddresses_[i]);
    }

    fallbackFile_ = Edit(QStringLiteral("EFallbackFile"), "WAV, MP3, FLAC or Ogg; empty: silence");
    auto* browse = new QPushButton(QStringLiteral("..."));
    browse->setObjectName("SBFallbackBrowse");
    auto* fileRow = new QHBoxLayout;
    fileRow->addWidget(fallbackFile_, 1);
    fileRow->addWidget(browse);
    form->addRow(QStringLiteral("Fallback file"), fileRow);
    alarmCommand_ = Edit(QStringLiteral("EAlarmCommand"), "program run at each alarm; empty: none");
    alarmCommand_->setToolTip(QStringLiteral(
        "Run with the alarm's name, \"raised\" or \"cleared\", and its text; killed after 10 s"));
    form->addRow(QStringLiteral("Alarm command"), alarmCommand_);
    silenceAlarmTime_ = new QSpinBox;
    silenceAlarmTime_->setObjectName("ESilenceAlarmTime");
    silenceAlarmTime_->setRange(0, 86400);
    // The special text replaces the minimum, so 0 shows as off.
    silenceAlarmTime_->setSpecialValueText(QStringLiteral("off"));
    silenceAlarmTime_->setToolTip(
        QStringLiteral("Seconds of silence in the stream before the alarm \"output silent\""));
    silenceAlarmLevel_ = new QSpinBox;
    silenceAlarmLevel_->setObjectName("ESilenceAlarmLevel");
    silenceAlarmLevel_->setRange(-90, 0);
    silenceAlarmLevel_->setSuffix(QStringLiteral(" dB"));
    auto* silenceRow = new QHBoxLayout;
    silenceRow->addWidget(silenceAlarmTime_);
    silenceRow->addWidget(silenceAlarmLevel_);
    form->addRow(QStringLiteral("Silence alarm (sec, level)"), silenceRow);

    // The page is the connection's context, so the lambda is disconnected when the page goes; the
    // one box switches all three password fields.
    connect(showPasswords_, &QCheckBox::toggled, this, [this](bool plain) {
        for (QLineEdit* edit : backupPasswords_) {
            edit->setEchoMode(plain ? QLineEdit::Normal : QLineEdit::Password);
        }
    });
    connect(browse, &QPushButton::clicked, this, [this] { BrowseFallbackFile(); });
}

void TBackupPage::Fill(const client::TSetting& settings) {
    for (int i = 0; i < 3; ++i) {
        backups_[i]->setText(Qs(settings.*kBackupFields[i].address));
        backupPasswords_[i]->setText(Qs(settings.*kBackupFields[i].password));
    }
    // QSpinBox::setValue clamps into range, so a stored Paths outside 1..2 or a level below -90
    // shows as the nearest bound, and Take later writes that bound back.
    paths_->setValue(settings.Paths);
    bindAddresses_[0]->setText(Qs(settings.BindAddress1));
    bindAddresses_[1]->setText(Qs(settings.BindAddress2));
    fallbackFile_->setText(Qs(settings.FallbackFile));
    alarmCommand_->setText(Qs(settings.AlarmCommand));
    silenceAlarmTime_->setValue(settings.SilenceAlarmTime);
    silenceAlarmLevel_->setValue(settings.SilenceAlarmLevel);
}

TBackupChoices TBackupPage::Choices() const {
    TBackupChoices choices;
    for (int i = 0; i < 3; ++i) {
        choices.backups[i] = Trimmed(backups_[i]);
    }
    for (int i = 0; i < 2; ++i) {
        choices.bindAddresses[i] = Trimmed(bindAddresses_[i]);
    }
    choices.fallbackFile = Trimmed(fallbackFile_);
    choices.alarmCommand = Trimmed(alarmCommand_);
    return choices;
}

// Reads the fields at call time; passwords are trimmed here too, though Choices leaves them out.
void TBackupPage::Take(client::TSetting& settings) const {
    const TBackupChoices choices = Choices();
    for (int i = 0; i < 3; ++i) {
        settings.*kBackupFields[i].address = choices.backups[i];
        settings.*kBackupFields[i].password = Trimmed(backupPasswords_[i]);
    }
    settings.Paths = paths_->value();
    settings.BindAddress1 = choices.bindAddresses[0];
    settings.BindAddress2 = choices.bindAddresses[1];
    settings.FallbackFile = choices.fallbackFile;
    settings.AlarmCommand = choices.alarmCommand;
    settings.SilenceAlarmTime = silenceAlarmTime_->value();
    settings.SilenceAlarmLevel = silenceAlarmLevel_->value();
}

void TBackupPage::BrowseFallbackFile() {
    // The dialog starts at the field's current text.
    const QString file = QFileDialog::getOpenFileName(
        this, QStringLiteral("Fallback file"), fallbackFile_->text(),
        QStringLiteral("Audio files (*.wav *.mp3 *.flac *.ogg *.opus);;All files (*)"));
    // A cancelled dialog returns an empty string, leaving the field unchanged.
    if (!file.isEmpty()) {
        fallbackFile_->setText(file);
    }
}

}  // namespace brivanta::gui
