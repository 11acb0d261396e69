#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

class QLineEdit;
class QListWidget;
class QPushButton;

namespace brivanta::gui {

// The plug-in page of both settings dialogs: the plug-in folder, the plug-ins
// found there and the ones in use. Adding or removing one acts at once on the
// running chain through the actions; a double click configures one in use.
//
// Threads: the GUI thread.
class TPluginPage : public QWidget {
  public:
    struct Actions {
        std::function<std::vector<std::string>(const std::string& folder)> scan;
        std::function<void(const std::string& folder, const std::string& fileName)> load;
        std::function<void(const std::string& fileName)> unload;
        std::function<void(const std::string& fileName)> configure;
        // The list in use has changed (the dialog's rules may depend on it).
        std::function<void()> changed;
    };

    explicit TPluginPage(Actions actions, QWidget* parent = nullptr);

    void Fill(const std::string& folder, const std::vector<std::string>& inUse);
    std::string Folder() const;
    std::vector<std::string> InUse() const;
    int InUseCount() const;
    // The folder may be changed only while no plug-in is in use.
    void SetFolderEditable(bool editable);

  private:
    void ScanPlugins();
    void SBFilterAddClick();
    void SBFilterDelClick();
    void Changed();

    const Actions actions_;
    QLineEdit* pluginPath_ = nullptr;
    QPushButton* browse_ = nullptr;
    QListWidget* plugins_ = nullptr;
    QListWidget* pluginsInUse_ = nullptr;
};

}  // namespace brivanta::gui
