/*
 * Builds the server settings page for outputs: an Icecast target, the relay of another server, the
 * per-listener send interval and an alarm command. Fill copies a server::TSetting into the widgets
 * and sets the enabled state of the rows that only TLS uses. Take writes the widgets back,
 * trimming hosts, paths and fingerprints but keeping the passwords, the user and the description
 * as typed. RelayProblem and Problem check the values before a save and return the first message
 * found, or empty when everything passes. The Icecast accessors give the target as Take reads it,
 * before the mount is normalised.
 */
#include "gui/OutputsPage.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QVBoxLayout>

#include "common/AlarmCommand.h"
#include "common/TlsFingerprint.h"
#include "gui/FormRows.h"
#include "gui/QtText.h"
#include "gui/ServerSettingsRules.h"

namespace brivanta::gui {

TOutputsPage::TOutputsPage(QWidget* parent) : QWidget(parent) {
    auto* rows = new QVBoxLayout(this);
    // Order on the page: the Icecast group, the relay group, the send interval row with its hint,
    // then the alarm command, with a stretch at the bottom.
    rows->addWidget(BuildIcecastGroup());
    rows->addWidget(BuildRelayGroup());
    // A short box beside its label, as the delay row of the settings page.
    auto* interval = new QHBoxLayout;
    // Range -1..1000 ms; Take stores the spin box value unchanged, so the automatic setting is
    // saved as the -1 itself.
    sendInterval_ = NumberBox(-1, 1000, "ESendInterval",
                              "Milliseconds between a listener's write rounds, the same for all");
    // The lowest value, -1, is the automatic spacing.
    sendInterval_->setSpecialValueText(QStringLiteral("Automatic"));
    interval->addWidget(new QLabel(QStringLiteral("Send interval (ms)")));
    interval->addWidget(sendInterval_);
    interval->addStretch(1);
    rows->addLayout(interval);
    auto* intervalHint = new QLabel(
        QStringLiteral("Automatic spaces each listener's writes by a tenth of its buffer (at most "
                       "250 ms) once a port has more than 16 listeners; 0 writes each block at "
                       "once."));
    intervalHint->setObjectName("LSendInterval");
    // Word-wrapped so that the long explanation fits the width of the page.
    intervalHint->setWordWrap(true);
    rows->addWidget(intervalHint);
    // The alarm row gets its own form layout, added after the hint, so it sits below the send
    // interval.
    auto* alarms = new QFormLayout;
    alarmCommand_ = new QLineEdit;
    alarmCommand_->setObjectName("EAlarmCommand");
    alarmCommand_->setPlaceholderText(QStringLiteral("program run at each alarm; empty: none"));
    alarmCommand_->setToolTip(QStringLiteral(
        "Run with the alarm's name, \"raised\" or \"cleared\", and its text; killed after 10 s"));
    alarms->addRow(QStringLiteral("Alarm command"), alarmCommand_);
    rows->addLayout(alarms);
    rows->addStretch(1);
}

// While a source is set the server relays that origin's stream: the device
// and codec of the settings page then stay unused.
QWidget* TOutputsPage::BuildRelayGroup() {
    auto* group = new QGroupBox(QStringLiteral("Relay another Brivanta server"));
    group->setObjectName("GBRelay");
    auto* form = new QFormLayout(group);
    relaySource_ = new QLineEdit;
    relaySource_->setObjectName("ERelaySource");
    relaySource_->setPlaceholderText(QStringLiteral("host:port of the origin; empty: off"));
    form->addRow(QStringLiteral("Source"), relaySource_);
    // SecretRow fills relayPassword_ and showRelayPassword_ through these arguments; Fill and Take
    // use relayPassword_ afterwards, so the row must be built before either runs.
    form->addRow(QStringLiteral("Password"),
                 SecretRow(relayPassword_, showRelayPassword_, "ERelayPassword", "CBRelayShow"));
    relayBuffer_ = new QDoubleSpinBox;
    relayBuffer_->setObjectName("ERelayBuffer");
    relayBuffer_->setDecimals(1);
    // One decimal and half-second steps within the server's limits; the spin box clamps, so Fill
    // shows a stored buffer outside the range at its nearest end.
    relayBuffer_->setRange(server::kRelayBufferMin, server::kRelayBufferMax);
    relayBuffer_->setSingleStep(0.5);
    relayBuffer_->setToolTip(
        QStringLiteral("Seconds of the origin's stream an outage may last without a gap"));
    form->addRow(QStringLiteral("Buffer (sec)"), relayBuffer_);
    relayTls_ = new QCheckBox(QStringLiteral("The origin's stream port speaks TLS"));
    relayTls_->setObjectName("CBRelayTls");
    form->addRow(QStringLiteral("TLS"), relayTls_);
    relayTlsCa_ = new QLineEdit;
    relayTlsCa_->setObjectName("ERelayTlsCa");
    relayTlsCa_->setPlaceholderText(QStringLiteral("empty: the system's CAs"));
    form->addRow(QStringLiteral("TLS CA file"), relayTlsCa_);
    relayFingerprint_ = new QLineEdit;
    relayFingerprint_->setObjectName("ERelayFingerprint");
    relayFingerprint_->setPlaceholderText(QStringLiteral("SHA-256, as openssl prints it"));
    form->addRow(QStringLiteral("Server fingerprint"), relayFingerprint_);
    // The trust rows mean something only with TLS.
    connect(relayTls_, &QCheckBox::toggled, this, [this](bool on) {
        relayTlsCa_->setEnabled(on);
        relayFingerprint_->setEnabled(on);
    });
    return group;
}

QWidget* TOutputsPage::BuildIcecastGroup() {
    auto* group = new QGroupBox(QStringLiteral("Icecast output"));
    group->setObjectName("GBIcecast");
    auto* form = new QFormLayout(group);
    icecastHost_ = new QLineEdit;
    icecastHost_->setObjectName("EIcecastHost");
    icecastHost_->setPlaceholderText(QStringLiteral("empty: off"));
    form->addRow(QStringLiteral("Host"), icecastHost_);
    // No "off" value here: an empty host switches the Icecast output off, so the port keeps
    // 1..65535.
    icecastPort_ = NumberBox(1, 65535, "EIcecastPort");
    form->addRow(QStringLiteral("Port"), icecastPort_);
    icecastMount_ = new QLineEdit;
    icecastMount_->setObjectName("EIcecastMount");
    form->addRow(QStringLiteral("Mount"), icecastMount_);
    icecastUser_ = new QLineEdit;
    icecastUser_->setObjectName("EIcecastUser");
    form->addRow(QStringLiteral("User"), icecastUser_);
    // SecretRow fills icecastPassword_ and showIcecastPassword_ through its arguments, as in the
    // relay group.
    form->addRow(QStringLiteral("Password"), SecretRow(icecastPassword_, showIcecastPassword_,
                                                       "EIcecastPassword", "CBIcecastShow"));
    icecastPublic_ = new QCheckBox(QStringLiteral("List in the Icecast directory"));
    icecastPublic_->setObjectName("CBIcecastPublic");
    form->addRow(QStringLiteral("Public"), icecastPublic_);
    icecastDescription_ = new QLineEdit;
    icecastDescription_->setObjectName("EIcecastDescription");
    form->addRow(QStringLiteral("Description"), icecastDescription_);
    icecastTls_ = new QCheckBox(QStringLiteral("The Icecast port speaks TLS"));
    icecastTls_->setObjectName("CBIcecastTls");
    form->addRow(QStringLiteral("TLS"), icecastTls_);
    icecastTlsCa_ = new QLineEdit;
    icecastTlsCa_->setObjectName("EIcecastTlsCa");
    icecastTlsCa_->setPlaceholderText(QStringLiteral("empty: the system's CAs"));
    form->addRow(QStringLiteral("CA file"), icecastTlsCa_);
    icecastFingerprint_ = new QLineEdit;
    icecastFingerprint_->setObjectName("EIcecastFingerprint");
    icecastFingerprint_->setPlaceholderText(QStringLiteral("SHA-256, as openssl prints it"));
    form->addRow(QStringLiteral("Server fingerprint"), icecastFingerprint_);
    // The trust rows mean something only with TLS.
    connect(icecastTls_, &QCheckBox::toggled, this, [this](bool on) {
        icecastTlsCa_->setEnabled(on);
        icecastFingerprint_->setEnabled(on);
    });
    return group;
}

void TOutputsPage::Fill(const server::TSetting& settings) {
    icecastHost_->setText(Qs(settings.Icecast.Host));
    icecastPort_->setValue(settings.Icecast.Port);
    icecastMount_->setText(Qs(settings.Icecast.Mount));
    icecastUser_->setText(Qs(settings.Icecast.User));
    icecastPassword_->setText(Qs(settings.Icecast.Password));
    icecastPublic_->setChecked(settings.Icecast.Public);
    icecastDescription_->setText(Qs(settings.Icecast.Description));
    icecastTls_->setChecked(settings.Icecast.Tls);
    icecastTlsCa_->setText(Qs(settings.Icecast.TlsCa));
    icecastFingerprint_->setText(Qs(settings.Icecast.ServerFingerprint));
    // Set directly, since setChecked emits no toggled signal when the box already has the stored
    // state, for example a stored false on a freshly built, unchecked box.
    icecastTlsCa_->setEnabled(settings.Icecast.Tls);
    icecastFingerprint_->setEnabled(settings.Icecast.Tls);
    // A stored interval below -1 or above 1000 is clamped by the spin box, so Take would save -1
    // or 1000.
    sendInterval_->setValue(settings.SendInterval);
    alarmCommand_->setText(Qs(settings.AlarmCommand));
    relaySource_->setText(Qs(settings.Relay.Source));
    relayPassword_->setText(Qs(settings.Relay.Password));
    relayBuffer_->setValue(settings.Relay.Buffer);
    relayTls_->setChecked(settings.Relay.Tls);
    relayTlsCa_->setText(Qs(settings.Relay.TlsCa));
    relayFingerprint_->setText(Qs(settings.Relay.ServerFingerprint));
    // As for Icecast, the relay's trust rows follow the stored TLS flag directly.
    relayTlsCa_->setEnabled(settings.Relay.Tls);
    relayFingerprint_->setEnabled(settings.Relay.Tls);
}

std::string TOutputsPage::RelaySource() const {
    return Std(relaySource_->text().trimmed());
}

// Source and buffer come first through gui::RelayProblem; only when they pass and TLS is on is the
// origin's fingerprint checked, so with TLS off a half-typed fingerprint is accepted.
std::string TOutputsPage::RelayProblem() const {
    // Qualified with gui:: because the unqualified name would find this member function itself.
    if (std::string problem = gui::RelayProblem(RelaySource(), relayBuffer_->value());
        !problem.empty()) {
        return problem;
    }
    // The label is the start of the returned message; the fingerprint text is trimmed first.
    return relayTls_->isChecked()
               ? common::TlsFingerprintProblem("The origin's server fingerprint",
                                               Std(relayFingerprint_->text().trimmed()))
               : "";
}

// The Icecast fingerprint counts only while Icecast TLS is checked; the alarm command is checked
// every time, and its result, empty or not, is what returns when the fingerprint passes.
std::string TOutputsPage::Problem() const {
    if (icecastTls_->isChecked()) {
        if (std::string problem = common::TlsFingerprintProblem(
                "The Icecast server fingerprint", Std(icecastFingerprint_->text().trimmed()));
            !problem.empty()) {
            return problem;
        }
    }
    // Trimmed before the check, as Take stores it.
    return common::AlarmCommandProblem(Std(alarmCommand_->text().trimmed()));
}

std::string TOutputsPage::IcecastHost() const {
    return Std(icecastHost_->text().trimmed());
}

std::string TOutputsPage::IcecastMount() const {
    return Std(icecastMount_->text().trimmed());
}

// Not trimmed, so spaces around it are kept as part of the password.
std::string TOutputsPage::IcecastPassword() const {
    return Std(icecastPassword_->text());
}

// Copies every field, including the CA files and fingerprints while TLS is off, so the text of
// disabled rows is kept in the settings.
void TOutputsPage::Take(server::TSetting& saved) const {
    saved.Icecast.Host = IcecastHost();
    saved.Icecast.Port = static_cast<uint16_t>(icecastPort_->value());
    // Normalised here, while IcecastMount returns the mount only trimmed.
    saved.Icecast.Mount = server::NormalisedMount(IcecastMount());
    // The user and the description are copied untrimmed.
    saved.Icecast.User = Std(icecastUser_->text());
    saved.Icecast.Password = IcecastPassword();
    saved.Icecast.Public = icecastPublic_->isChecked();
    saved.Icecast.Description = Std(icecastDescription_->text());
    saved.Icecast.Tls = icecastTls_->isChecked();
    saved.Icecast.TlsCa = Std(icecastTlsCa_->text().trimmed());
    saved.Icecast.ServerFingerprint = Std(icecastFingerprint_->text().trimmed());
    saved.SendInterval = sendInterval_->value();
    saved.AlarmCommand = Std(alarmCommand_->text().trimmed());
    saved.Relay.Source = RelaySource();
    saved.Relay.Password = Std(relayPassword_->text());
    // The spin box's value, already kept within kRelayBufferMin..kRelayBufferMax.
    saved.Relay.Buffer = relayBuffer_->value();
    saved.Relay.Tls = relayTls_->isChecked();
    saved.Relay.TlsCa = Std(relayTlsCa_->text().trimmed());
    saved.Relay.ServerFingerprint = Std(relayFingerprint_->text().trimmed());
}

}  // namespace brivanta::gui
