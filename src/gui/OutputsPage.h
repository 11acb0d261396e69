#pragma once

#include <QWidget>
#include <string>

#include "server/settings/ServerSetting.h"

class QCheckBox;
class QDoubleSpinBox;
class QLineEdit;
class QSpinBox;

namespace brivanta::gui {

// The server settings dialog's page "Outputs": the Icecast output, the
// relay of another Brivanta server, the send interval and the alarm command.
//
// Threads: the GUI thread.
class TOutputsPage : public QWidget {
  public:
    explicit TOutputsPage(QWidget* parent = nullptr);

    void Fill(const server::TSetting& settings);
    // The relay's origin, trimmed; empty: no relay.
    std::string RelaySource() const;
    // Why Save must not take the relay section (its source, buffer or the
    // origin's fingerprint), or empty.
    std::string RelayProblem() const;
    // Why Save must not take the Icecast fingerprint or the alarm command,
    // or empty.
    std::string Problem() const;
    // The Icecast target, as the output check reads it: host and mount
    // trimmed, the password as typed.
    std::string IcecastHost() const;
    std::string IcecastMount() const;
    std::string IcecastPassword() const;
    // The page's values into `saved`.
    void Take(server::TSetting& saved) const;

  private:
    QWidget* BuildIcecastGroup();
    QWidget* BuildRelayGroup();

    QLineEdit* icecastHost_ = nullptr;
    QSpinBox* icecastPort_ = nullptr;
    QLineEdit* icecastMount_ = nullptr;
    QLineEdit* icecastUser_ = nullptr;
    QLineEdit* icecastPassword_ = nullptr;
    QCheckBox* showIcecastPassword_ = nullptr;
    QCheckBox* icecastPublic_ = nullptr;
    QLineEdit* icecastDescription_ = nullptr;
    QCheckBox* icecastTls_ = nullptr;
    QLineEdit* icecastTlsCa_ = nullptr;
    QLineEdit* icecastFingerprint_ = nullptr;
    QSpinBox* sendInterval_ = nullptr;
    QLineEdit* alarmCommand_ = nullptr;
    QLineEdit* relaySource_ = nullptr;
    QLineEdit* relayPassword_ = nullptr;
    QCheckBox* showRelayPassword_ = nullptr;
    QDoubleSpinBox* relayBuffer_ = nullptr;
    QCheckBox* relayTls_ = nullptr;
    QLineEdit* relayTlsCa_ = nullptr;
    QLineEdit* relayFingerprint_ = nullptr;
};

}  // namespace brivanta::gui
