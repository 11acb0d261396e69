/*
 * Builds the server settings page for the stream port's TLS and the HTTP listener, and moves
 * values between its widgets and server::TSetting. Fill loads the settings and refreshes two
 * derived things: the player URL label and whether the certificate rows are enabled. Take writes
 * the widgets back, trimming addresses and paths and normalising the mount, and Problem runs Take
 * on a scratch TSetting that carries the stream port, then lets NetworkProblem judge it. Signal
 * connections keep the URL label and the certificate rows current while the user edits.
 */
#include "gui/NetworkPage.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "gui/QtText.h"
#include "gui/ServerSettingsRules.h"

namespace brivanta::gui {

namespace {

// A spin box with its range, object name and tooltip; the caller still has to add it to a layout,
// which reparents it to the page.
QSpinBox* NumberBox(int min, int max, const char* name, const char* hint) {
    auto* box = new QSpinBox;
    box->setRange(min, max);
    box->setObjectName(name);
    box->setToolTip(QString::fromLatin1(hint));
    return box;
}

// A line edit with only an object name and a grey placeholder hint, read as Latin-1.
QLineEdit* TextEdit(const char* name, const char* placeholder) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setPlaceholderText(QString::fromLatin1(placeholder));
    return edit;
}

}  // namespace

TNetworkPage::TNetworkPage(QWidget* parent) : QWidget(parent) {
    auto* rows = new QVBoxLayout(this);
    // The TLS group sits above the HTTP group; the final stretch keeps both at the top when the
    // page is taller than they are.
    rows->addWidget(BuildTlsGroup());
    rows->addWidget(BuildHttpGroup());
    rows->addStretch(1);
}

QWidget* TNetworkPage::BuildTlsGroup() {
    auto* group = new QGroupBox(QStringLiteral("Stream port"));
    group->setObjectName("GBStreamTls");
    auto* form = new QFormLayout(group);
    tls_ = new QCheckBox(QStringLiteral("TLS (1.3 only; clients must connect with TLS)"));
    tls_->setObjectName("CBTls");
    form->addRow(tls_);
    // FileRow assigns certificate_ through its reference parameter, so the edit exists as soon as
    // this returns.
    certificateRow_ = FileRow(certificate_, "ETlsCertificate", "SBTlsCertificate",
                              QStringLiteral("Certificate (PEM)"));
    form->addRow(QStringLiteral("Certificate"), certificateRow_);
    keyRow_ = FileRow(key_, "ETlsKey", "SBTlsKey", QStringLiteral("Private key (PEM)"));
    form->addRow(QStringLiteral("Key"), keyRow_);
    // Either check box can need the certificate, so the same refresh is also connected to HTTPS
    // further down.
    connect(tls_, &QCheckBox::toggled, this, [this] { UpdateTlsRows(); });
    return group;
}

QWidget* TNetworkPage::BuildHttpGroup() {
    auto* group = new QGroupBox(QStringLiteral("HTTP for standard players"));
    group->setObjectName("GBHttp");
    auto* form = new QFormLayout(group);
    port_ = NumberBox(0, 65535, "EHttpPort", "Port for browsers and standard players");
    // 0 shows as "off", the disabled HTTP port.
    port_->setSpecialValueText(QStringLiteral("off"));
    form->addRow(QStringLiteral("Port"), port_);
    mount_ = new QLineEdit;
    mount_->setObjectName("EHttpMount");
    form->addRow(QStringLiteral("Mount"), mount_);
    maxListeners_ =
        NumberBox(0, 100000, "EHttpMaxListeners", "HTTP listeners at once (0: status only)");
    form->addRow(QStringLiteral("Max listeners"), maxListeners_);
    titleType_ =
        NumberBox(0, 255, "EHttpTitleType", "External data blocks of this type carry the title");
    form->addRow(QStringLiteral("Title block type"), titleType_);
    // Read-only but selectable, so the URL can be copied; UpdatePlayerUrl rewrites it when the
    // port or the mount changes.
    playerUrl_ = new QLabel;
    playerUrl_->setObjectName("LHttpUrl");
    playerUrl_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(QStringLiteral("Players open"), playerUrl_);
    bind_ = TextEdit("EHttpBind", "IPv4 or IPv6 address; empty: every address");
    form->addRow(QStringLiteral("Bind address"), bind_);
    listenPassword_ = TextEdit("EHttpListenPassword", "empty: every player may listen");
    // Masked on screen; Take copies this text untrimmed, so leading and trailing spaces become
    // part of the password.
    listenPassword_->setEchoMode(QLineEdit::Password);
    listenPassword_->setToolTip(
        QStringLiteral("Players give it by HTTP Basic (any user name) or ?password="));
    form->addRow(QStringLiteral("Listen password"), listenPassword_);
    statusPort_ =
        NumberBox(0, 65535, "EHttpStatusPort", "A port of its own for /status.json and /metrics");
    // A status port of 0 keeps the status endpoints on the HTTP port rather than giving them a
    // port of their own.
    statusPort_->setSpecialValueText(QStringLiteral("on the HTTP port"));
    form->addRow(QStringLiteral("Status port"), statusPort_);
    statusBind_ = TextEdit("EHttpStatusBind", "IPv4 or IPv6 address; empty: every address");
    form->addRow(QStringLiteral("Status bind address"), statusBind_);
    https_ = new QCheckBox(QStringLiteral("HTTPS (with the stream port's certificate)"));
    https_->setObjectName("CBHttps");
    form->addRow(https_);
    connect(port_, &QSpinBox::valueChanged, this, [this] { UpdatePlayerUrl(); });
    connect(mount_, &QLineEdit::textChanged, this, [this] { UpdatePlayerUrl(); });
    connect(https_, &QCheckBox::toggled, this, [this] { UpdateTlsRows(); });
    return group;
}

// A path edit with a "..." button that picks a PEM file.
QWidget* TNetworkPage::FileRow(QLineEdit*& edit, const char* editName, const char* buttonName,
                               const QString& title) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    edit = new QLineEdit;
    edit->setObjectName(editName);
    auto* browse = new QPushButton(QStringLiteral("..."));
    browse->setObjectName(buttonName);
    layout->addWidget(edit, 1);
    layout->addWidget(browse);
    // The lambda captures the edit pointer, which lives in the same row as the button. The dialog
    // opens at the current text; a cancelled dialog returns an empty string and leaves the edit
    // untouched.
    connect(browse, &QPushButton::clicked, this, [this, edit, title] {
        const QString file = QFileDialog::getOpenFileName(
            this, title, edit->text(),
            QStringLiteral("PEM files (*.pem *.crt *.key);;All files (*)"));
        if (!file.isEmpty()) {
            edit->setText(file);
        }
    });
    return row;
}

void TNetworkPage::Fill(const server::TSetting& settings) {
    tls_->setChecked(settings.Tls);
    certificate_->setText(Qs(settings.TlsCertificate));
    key_->setText(Qs(settings.TlsKey));
    const server::THttpSetting& http = settings.Http;
    port_->setValue(http.Port);
    mount_->setText(Qs(http.Mount));
    maxListeners_->setValue(http.MaxListeners);
    titleType_->setValue(http.TitleType);
    bind_->setText(Qs(http.Bind));
    listenPassword_->setText(Qs(http.ListenPassword));
    statusBind_->setText(Qs(http.StatusBind));
    statusPort_->setValue(http.StatusPort);
    https_->setChecked(http.Tls);
    // Called explicitly because setValue, setText and setChecked emit nothing when the value is
    // unchanged, so the connected slots might not have run for these values.
    UpdatePlayerUrl();
    UpdateTlsRows();
}

// Starts from a default TSetting, so NetworkProblem sees the stream port and this page's fields,
// with every other field at its default.
std::string TNetworkPage::Problem(int streamPort) const {
    server::TSetting taken;
    taken.Port = static_cast<uint16_t>(streamPort);
    Take(taken);
    return NetworkProblem(taken);
}

void TNetworkPage::Take(server::TSetting& settings) const {
    settings.Tls = tls_->isChecked();
    settings.TlsCertificate = Std(certificate_->text().trimmed());
    settings.TlsKey = Std(key_->text().trimmed());
    server::THttpSetting& http = settings.Http;
    http.Port = static_cast<uint16_t>(port_->value());
    // Normalised here, while HttpMount returns the mount only trimmed, as typed.
    http.Mount = server::NormalisedMount(HttpMount());
    http.MaxListeners = maxListeners_->value();
    http.TitleType = static_cast<uint8_t>(titleType_->value());
    http.Bind = Std(bind_->text().trimmed());
    // Untrimmed, unlike the addresses and paths around it.
    http.ListenPassword = Std(listenPassword_->text());
    http.StatusBind = Std(statusBind_->text().trimmed());
    http.StatusPort = static_cast<uint16_t>(statusPort_->value());
    http.Tls = https_->isChecked();
}

int TNetworkPage::HttpPort() const {
    return port_->value();
}

std::string TNetworkPage::HttpMount() const {
    return Std(mount_->text().trimmed());
}

void TNetworkPage::UpdatePlayerUrl() {
    // PlayerUrl gets the current port and the trimmed mount from HttpMount, not the normalised
    // mount that Take stores.
    playerUrl_->setText(Qs(PlayerUrl(port_->value(), HttpMount())));
}

// The certificate serves the stream port's TLS and the HTTP port's HTTPS.
void TNetworkPage::UpdateTlsRows() {
    // Either box is enough: TLS off with HTTPS on still enables both rows, and only both unchecked
    // disables them.
    const bool used = tls_->isChecked() || https_->isChecked();
    certificateRow_->setEnabled(used);
    keyRow_->setEnabled(used);
}

}  // namespace brivanta::gui
