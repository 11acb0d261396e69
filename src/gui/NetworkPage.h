#pragma once

#include <QWidget>
#include <string>

#include "server/settings/ServerSetting.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace brivanta::gui {

// The server settings dialog's page "Network": the stream port's TLS (a
// check box, and the certificate's and key's PEM files, enabled while it is
// checked) and the HTTP port for standard players (port, mount, listeners,
// title type, the address players open, the bind address, the listen
// password, the status port and its address, HTTPS).
//
// Threads: the GUI thread.
class TNetworkPage : public QWidget {
  public:
    explicit TNetworkPage(QWidget* parent = nullptr);

    void Fill(const server::TSetting& settings);
    // Why Save must not take the page's values (NetworkProblem) beside the
    // stream port, or empty.
    std::string Problem(int streamPort) const;
    // Writes the page's values into settings: its [Http] section and the TLS keys.
    void Take(server::TSetting& settings) const;
    int HttpPort() const;
    std::string HttpMount() const;  // trimmed, as typed

  private:
    QWidget* BuildTlsGroup();
    QWidget* BuildHttpGroup();
    QWidget* FileRow(QLineEdit*& edit, const char* editName, const char* buttonName,
                     const QString& title);
    void UpdatePlayerUrl();
    void UpdateTlsRows();

    QCheckBox* tls_ = nullptr;
    QLineEdit* certificate_ = nullptr;
    QLineEdit* key_ = nullptr;
    QWidget* certificateRow_ = nullptr;
    QWidget* keyRow_ = nullptr;
    QSpinBox* port_ = nullptr;
    QLineEdit* mount_ = nullptr;
    QSpinBox* maxListeners_ = nullptr;
    QSpinBox* titleType_ = nullptr;
    QLabel* playerUrl_ = nullptr;
    QLineEdit* bind_ = nullptr;
    QLineEdit* listenPassword_ = nullptr;
    QLineEdit* statusBind_ = nullptr;
    QSpinBox* statusPort_ = nullptr;
    QCheckBox* https_ = nullptr;
};

}  // namespace brivanta::gui
