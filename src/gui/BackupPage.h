#pragma once

#include <QWidget>

#include "client/settings/ClientSetting.h"
#include "gui/ClientRules.h"

class QCheckBox;
class QLineEdit;
class QSpinBox;

namespace brivanta::gui {

// The client settings dialog's page "Backup and fallback": the backup
// servers with their passwords, how many paths connect at once and from which
// local addresses, the file played when every path is down, the program run
// at each alarm and when the played stream's silence is one.
//
// Threads: the GUI thread.
class TBackupPage : public QWidget {
  public:
    explicit TBackupPage(QWidget* parent = nullptr);

    void Fill(const client::TSetting& settings);
    // The values as Save checks them, trimmed.
    TBackupChoices Choices() const;
    // Takes the page's values over into settings.
    void Take(client::TSetting& settings) const;

  private:
    void BrowseFallbackFile();

    QLineEdit* backups_[3] = {};
    QLineEdit* backupPasswords_[3] = {};
    QCheckBox* showPasswords_ = nullptr;
    QSpinBox* paths_ = nullptr;
    QLineEdit* bindAddresses_[2] = {};
    QLineEdit* fallbackFile_ = nullptr;
    QLineEdit* alarmCommand_ = nullptr;
    QSpinBox* silenceAlarmTime_ = nullptr;
    QSpinBox* silenceAlarmLevel_ = nullptr;
};

}  // namespace brivanta::gui
