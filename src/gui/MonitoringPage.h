#pragma once

#include <QWidget>
#include <string>

#include "client/settings/ClientSetting.h"

class QLineEdit;
class QSpinBox;

namespace brivanta::gui {

// The client settings dialog's page "Monitoring": the client's own status
// port ([Http] Port, off at 0) and the address it listens on ([Http] Bind).
//
// Threads: the GUI thread.
class TMonitoringPage : public QWidget {
  public:
    explicit TMonitoringPage(QWidget* parent = nullptr);

    void Fill(const client::TSetting& settings);
    // The message Save refuses the page's values with, or empty: with the
    // port on, a bind address that is no IPv4 or IPv6 address.
    std::string SaveError() const;
    // Takes the page's values over into settings, the address trimmed.
    void Take(client::TSetting& settings) const;

  private:
    QSpinBox* port_ = nullptr;
    QLineEdit* bind_ = nullptr;
};

}  // namespace brivanta::gui
