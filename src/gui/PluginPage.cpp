/*
 * Builds a page for choosing plugins: a folder edit whose contents fill the left list of available
 * files, and a right list of the plugins in use. Every outside effect goes through the optional
 * Actions callbacks: scan lists a folder, load and unload follow Add and Remove, configure follows
 * a double click on a plugin in use, and changed follows each edit of the in-use list. Fill sets
 * the folder, which can trigger a scan, and appends the names in use; Folder and InUse read them
 * back.
 */
#include "gui/PluginPage.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/Utils.h"
#include "gui/QtText.h"

namespace brivanta::gui {

TPluginPage::TPluginPage(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    auto* layout = new QVBoxLayout(this);
    auto* pathRow = new QHBoxLayout;
    pathRow->addWidget(new QLabel(QStringLiteral("Path to plugins")));
    pluginPath_ = new QLineEdit;
    pluginPath_->setObjectName("DEPlugins");
    browse_ = new QPushButton(QStringLiteral("Browse..."));
    pathRow->addWidget(pluginPath_, 1);
    pathRow->addWidget(browse_);
    layout->addLayout(pathRow);

    auto* lists = new QHBoxLayout;
    plugins_ = new QListWidget;
    plugins_->setObjectName("LBPlugin");
    pluginsInUse_ = new QListWidget;
    pluginsInUse_->setObjectName("LBUsePlugin");
    auto* moves = new QVBoxLayout;
    auto* add = new QPushButton(QStringLiteral("Add >"));
    add->setObjectName("SBFilterAdd");
    auto* remove = new QPushButton(QStringLiteral("< Remove"));
    remove->setObjectName("SBFilterDel");
    moves->addStretch(1);
    moves->addWidget(add);
    moves->addWidget(remove);
    moves->addStretch(1);
    auto* inUse = new QVBoxLayout;
    inUse->addWidget(new QLabel(QStringLiteral("In use")));
    inUse->addWidget(pluginsInUse_);
    lists->addWidget(plugins_, 1);
    lists->addLayout(moves);
    lists->addLayout(inUse, 1);
    layout->addLayout(lists, 1);

    // Any change of the text, typed or set by Fill or Browse, rescans the folder.
    connect(pluginPath_, &QLineEdit::textChanged, this, [this] { ScanPlugins(); });
    connect(browse_, &QPushButton::clicked, this, [this] {
        const QString folder = QFileDialog::getExistingDirectory(
            this, QStringLiteral("Path to plugins"), pluginPath_->text());
        if (!folder.isEmpty()) {
            pluginPath_->setText(folder);
        }
    });
    // Without a configure callback a double click does nothing.
    connect(pluginsInUse_, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        if (actions_.configure) {
            actions_.configure(Std(item->text()));
        }
    });
    connect(add, &QPushButton::clicked, this, [this] { SBFilterAddClick(); });
    connect(remove, &QPushButton::clicked, this, [this] { SBFilterDelClick(); });
}

// The folder is set first, so its scan runs before the names are appended to whatever the in-use
// list already holds.
void TPluginPage::Fill(const std::string& folder, const std::vector<std::string>& inUse) {
    pluginPath_->setText(Qs(folder));
    for (const std::string& name : inUse) {
        pluginsInUse_->addItem(Qs(name));
    }
}

std::string TPluginPage::Folder() const {
    // The exact text, untrimmed, is what scan and load receive.
    return Std(pluginPath_->text());
}

std::vector<std::string> TPluginPage::InUse() const {
    std::vector<std::string> names;
    for (int i = 0; i < pluginsInUse_->count(); ++i) {
        names.push_back(Std(pluginsInUse_->item(i)->text()));
    }
    return names;
}

int TPluginPage::InUseCount() const {
    return pluginsInUse_->count();
}

// The edit and its Browse button are switched together; the in-use list stays usable.
void TPluginPage::SetFolderEditable(bool editable) {
    pluginPath_->setEnabled(editable);
    browse_->setEnabled(editable);
}

void TPluginPage::ScanPlugins() {
    // Cleared first, so without a scan callback the list stays empty.
    plugins_->clear();
    if (!actions_.scan) {
        return;
    }
    for (const std::string& file : actions_.scan(Folder())) {
        plugins_->addItem(Qs(file));
    }
}

void TPluginPage::SBFilterAddClick() {
    const QListWidgetItem* picked = plugins_->currentItem();
    if (picked == nullptr) {
        return;
    }
    // Names are compared upper-cased, so adding "ECHO.DLL" while "Echo.dll" is in use does
    // nothing: no load and no changed call.
    const std::string upper = common::UpperText(Std(picked->text()));
    for (int i = 0; i < pluginsInUse_->count(); ++i) {
        if (common::UpperText(Std(pluginsInUse_->item(i)->text())) == upper) {
            return;
        }
    }
    // The name goes into the list before load is called, and stays there whatever load does.
    pluginsInUse_->addItem(picked->text());
    if (actions_.load) {
        actions_.load(Folder(), Std(picked->text()));
    }
    Changed();
}

void TPluginPage::SBFilterDelClick() {
    const int row = pluginsInUse_->currentRow();
    if (row < 0) {
        return;
    }
    // unload gets the name while the item still exists; takeItem hands the item over to the
    // caller, so it is deleted here.
    if (actions_.unload) {
        actions_.unload(Std(pluginsInUse_->item(row)->text()));
    }
    delete pluginsInUse_->takeItem(row);
    Changed();
}

// Skipped quietly when no changed callback was given.
void TPluginPage::Changed() {
    if (actions_.changed) {
        actions_.changed();
    }
}

}  // namespace brivanta::gui
