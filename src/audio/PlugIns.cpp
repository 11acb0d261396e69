/*
 * Hosts a chain of DSP plug-ins loaded with dlopen from one folder. ScanPlugins lists candidate
 * files, LoadPlugin opens a library and initialises its module 0, ProcessPlugins passes each audio
 * block through the chain, and UnloadPlugin quits the module and closes its library. chainMutex_
 * guards plugins_ and configRun_, so the audio thread never meets a half-removed entry. A
 * configuration dialog runs on a detached thread that holds a shared ConfigRun. A plug-in unloaded
 * while its dialog is open is quit and closed by that thread, and loading the same name is refused
 * until then. The free functions map the settings page's by-name actions onto positions in the
 * chain.
 */
#include "audio/PlugIns.h"

#include <dlfcn.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include "common/Utils.h"

namespace brivanta::audio {

namespace fs = std::filesystem;

namespace {

// Stored names are cut to this many bytes.
constexpr size_t kMaxPluginName = 128;
constexpr int kFrameBytes = 4;  // 16-bit stereo

bool IsFolder(const std::string& folder) {
    // An error from is_directory counts as not a folder.
    std::error_code ec;
    return !folder.empty() && fs::is_directory(folder, ec);
}

// "dsp*.so", ignoring case.
bool IsPluginFileName(const std::string& name) {
    // Comparing upper-cased text lets a name such as "Dsp_eq.So" match.
    const std::string upper = common::UpperText(name);
    return upper.size() >= 6 && upper.starts_with("DSP") && upper.ends_with(".SO");
}

std::string PluginPath(const std::string& folder, const std::string& fileName) {
    return common::AddBackslash(folder) + fileName;
}

// Loads the library and initialises its module 0; on failure nothing stays loaded.
void LoadInto(TPluginItem& item, const std::string& path, void* parentWindow) {
    // RTLD_NOW resolves every symbol here, so a library with unresolved symbols fails to load
    // instead of failing later. RTLD_LOCAL keeps each plug-in's symbols apart from the others.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        return;
    }
    // A library without the entry, header or module is closed again before anything is recorded.
    auto entry = reinterpret_cast<winampDSPGetHeaderType>(dlsym(library, BRIVANTA_DSP_ENTRY));
    winampDSPHeader* header = entry != nullptr ? entry() : nullptr;
    winampDSPModule* module =
        header != nullptr && header->getModule != nullptr ? header->getModule(0) : nullptr;
    if (module == nullptr || module->Init == nullptr) {
        dlclose(library);
        return;
    }
    // The module gets its library handle and parent window before Init, which may use them.
    module->hDllInstance = library;
    module->hwndParent = parentWindow;
    // Init returning anything but 0 closes the library and leaves the item not loaded.
    if (module->Init(module) != 0) {
        dlclose(library);
        return;
    }
    // Only a fully initialised plug-in fills the item; a failed one keeps Loaded false and null
    // pointers.
    item.Library = library;
    item.Header = header;
    item.Module = module;
    item.Loaded = true;
}

// Quits the plug-in and closes its library.
void QuitAndClose(winampDSPModule* module, void* library) {
    // Quit runs before dlclose because its code lives in the library.
    if (module->Quit != nullptr) {
        module->Quit(module);
    }
    dlclose(library);
}

}  // namespace

// One configuration of a plug-in, shared by the host and the thread that runs it.
struct TPluginHost::ConfigRun {
    ConfigRun(std::string name, winampDSPModule* module, void* library)
        : name(std::move(name)), module(module), library(library) {}

    // The configuration thread: runs the plug-in's configuration, then quits
    // and closes it when it was unloaded meanwhile.
    void Run() {
        try {
            // Blocks until the user closes the plug-in's dialog.
            module->Config(module);
        } catch (...) {  // a plug-in's exception must not end the process
        }
        bool unload = false;
        {
            // finished and unloadWhenFinished change together under one mutex. So DeferUnload
            // either sees the dialog open and hands over the unload, or sees it finished and
            // leaves the unload to the main thread; the plug-in is never quit twice and never left
            // unquit.
            std::lock_guard lock(mutex);
            finished = true;
            unload = unloadWhenFinished;
        }
        // Quitting happens outside the lock, since nothing else needs the mutex once finished is
        // set.
        if (unload) {
            QuitAndClose(module, library);
        }
    }

    bool Finished() {
        std::lock_guard lock(mutex);
        return finished;
    }

    // Main thread: true when the configuration is still open and will now
    // quit and close the plug-in when it returns.
    bool DeferUnload() {
        std::lock_guard lock(mutex);
        // Stays false once finished, so a late call leaves no unload pending.
        unloadWhenFinished = !finished;
        return unloadWhenFinished;
    }

    bool AwaitsUnload() {
        std::lock_guard lock(mutex);
        // True only between a deferred unload and the dialog's return, while the library is still
        // open.
        return unloadWhenFinished && !finished;
    }

    // These are const, so both threads read them without the mutex.
    const std::string name;
    winampDSPModule* const module;
    void* const library;
    std::mutex mutex;
    bool finished = false;            // guarded by mutex
    bool unloadWhenFinished = false;  // guarded by mutex
};

void TPluginHost::InitPlugins() {
    // pluginFiles_ is cleared without the lock; only plugins_ is shared with the audio thread.
    pluginFiles_.clear();
    std::lock_guard lock(chainMutex_);
    plugins_.clear();
}

void TPluginHost::ScanPlugins(const std::string& folder) {
    pluginFiles_.clear();
    if (!IsFolder(folder)) {
        return;
    }
    std::error_code ec;
    // The error_code forms never throw; an unreadable entry ends the scan with what was found so
    // far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code typeError;
        // Hidden entries and folders are skipped; an error from is_directory counts as not a
        // folder.
        if (name.starts_with('.') || it->is_directory(typeError) || !IsPluginFileName(name)) {
            continue;
        }
        pluginFiles_.push_back(name);
    }
    // Upper-cased comparison makes the order ignore case: "dspB.so" sorts before "DSPc.so".
    std::sort(pluginFiles_.begin(), pluginFiles_.end(), [](const auto& a, const auto& b) {
        return common::UpperText(a) < common::UpperText(b);
    });
}

bool TPluginHost::LoadPlugin(const std::string& folder, const std::string& fileName) {
    // Cut before the duplicate check, so the name is compared as it will be stored.
    const std::string name = fileName.substr(0, kMaxPluginName);
    // PositionOf locks chainMutex_ itself, so it must run before this method takes the
    // non-recursive mutex.
    if (!IsFolder(folder) || fileName.empty() || PositionOf(name) >= 0) {
        return false;
    }
    {
        // Its library is still open for a configuration; loading it again
        // would initialise the module that is about to be quit.
        std::lock_guard lock(chainMutex_);
        if (AwaitsUnloadLocked(name)) {
            return false;
        }
    }
    // Loading runs without the lock, so the audio thread keeps processing while Init runs; the
    // item joins the chain only afterwards.
    TPluginItem item;
    item.Name = name;
    LoadInto(item, PluginPath(folder, fileName), parentWindow_);
    const bool loaded = item.Loaded;
    std::lock_guard lock(chainMutex_);
    // Appended even when loading failed, so the name stays in the chain and a later load of it is
    // refused.
    plugins_.push_back(std::move(item));
    return loaded;
}

void TPluginHost::UnloadPlugin(size_t position) {
    TPluginItem item;
    {
        std::lock_guard lock(chainMutex_);
        if (position >= plugins_.size()) {
            return;
        }
        // Moved out and erased under the lock, so after the lock is released ProcessPlugins can no
        // longer reach the module.
        item = std::move(plugins_[position]);
        plugins_.erase(plugins_.begin() + static_cast<std::ptrdiff_t>(position));
        // A failed item has nothing to quit; an item whose dialog is open is left to the
        // configuration thread.
        if (!item.Loaded || DeferUnloadLocked(item)) {
            return;
        }
    }
    // Quit and dlclose run after the lock is released, so the audio thread does not wait for them.
    QuitAndClose(item.Module, item.Library);
}

bool TPluginHost::ConfigPlugin(size_t position) {
    std::shared_ptr<ConfigRun> run;
    {
        std::lock_guard lock(chainMutex_);
        // One configuration at a time per host: a run still open refuses a new one.
        if (position >= plugins_.size() || ConfigOpenLocked()) {
            return false;
        }
        const TPluginItem& item = plugins_[position];
        if (!item.Loaded || item.Module->Config == nullptr) {
            return false;
        }
        // The run copies the name, module and library, since the item may be erased while the
        // dialog is open.
        run = std::make_shared<ConfigRun>(item.Name, item.Module, item.Library);
        configRun_ = run;
    }
    try {
        // Detached: nobody waits for a dialog the user has not closed. The
        // thread holds the run, never the host.
        std::thread([run] { run->Run(); }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(chainMutex_);
        configRun_.reset();
        return false;
    }
    return true;
}

bool TPluginHost::ConfigOpenLocked() const {
    // A finished run stays in configRun_ until it is replaced, and counts as closed.
    return configRun_ && !configRun_->Finished();
}

bool TPluginHost::AwaitsUnloadLocked(const std::string& name) const {
    // Matched by name, so a new load of the same file is refused while the old library awaits its
    // quit.
    return configRun_ && configRun_->name == name && configRun_->AwaitsUnload();
}

bool TPluginHost::DeferUnloadLocked(const TPluginItem& item) {
    // Matched by module pointer, which identifies the loaded item even after it has been erased
    // from the chain.
    return configRun_ && configRun_->module == item.Module && configRun_->DeferUnload();
}

void TPluginHost::ProcessPlugins(uint8_t* data, uint32_t& size) {
    // Integer division drops a trailing partial frame: a size of 4099 gives 1024 frames, and size
    // becomes 4096.
    const uint32_t frames = size / kFrameBytes;
    {
        // Held for the whole pass, so no plug-in is erased or quit in the middle of a block.
        std::lock_guard lock(chainMutex_);
        for (const TPluginItem& item : plugins_) {
            if (item.Loaded && item.Module->ModifySamples != nullptr) {
                item.Module->ModifySamples(item.Module, reinterpret_cast<short*>(data),
                                           static_cast<int>(frames), 16, 2, 44100);
            }
        }
    }
    size = frames * kFrameBytes;
}

void TPluginHost::FreePlugins() {
    // Unloads from the front one at a time; UnloadPlugin takes the lock itself. Plug-ins with an
    // open dialog are handed to that dialog's thread.
    while (!Plugins().empty()) {
        UnloadPlugin(0);
    }
    pluginFiles_.clear();
}

int TPluginHost::PositionOf(const std::string& fileName) const {
    // The names are compared exactly, case included, unlike the file scan.
    std::lock_guard lock(chainMutex_);
    for (size_t i = 0; i < plugins_.size(); ++i) {
        if (plugins_[i].Name == fileName) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::vector<TPluginItem> TPluginHost::Plugins() const {
    std::lock_guard lock(chainMutex_);
    return plugins_;
}

void LoadPluginsInUse(TPluginHost& host, const std::string& folder,
                      const std::vector<std::string>& inUse,
                      const std::function<void(const std::string&)>& log) {
    // Each missing or failing name is logged, and the names after it still load.
    for (const std::string& name : inUse) {
        const std::string path = PluginPath(folder, name);
        std::error_code ec;
        // An error from exists counts as a missing file.
        if (!fs::exists(path, ec)) {
            log("Plugins: file don't exists " + path);
        } else if (!host.LoadPlugin(folder, name)) {
            log("Error load " + path);
        }
    }
}

bool LoadPluginByName(TPluginHost& host, const std::string& folder, const std::string& fileName,
                      const std::function<void(const std::string&)>& log) {
    // A name already in the chain, loaded or failed, returns false without logging.
    if (host.PositionOf(fileName) >= 0) {
        return false;
    }
    // Returns true even when loading fails, because a failed load still adds its item to the
    // chain.
    if (!host.LoadPlugin(folder, fileName)) {
        log("Error load " + PluginPath(folder, fileName));
    }
    return true;
}

bool UnloadPluginByName(TPluginHost& host, const std::string& fileName) {
    const int position = host.PositionOf(fileName);
    if (position < 0) {
        return false;
    }
    // The position from PositionOf is used after its lock is released; these calls belong to the
    // main thread, which alone changes the chain.
    host.UnloadPlugin(static_cast<size_t>(position));
    return true;
}

bool ConfigPluginByName(TPluginHost& host, const std::string& fileName) {
    const int position = host.PositionOf(fileName);
    // Short-circuits, so ConfigPlugin is only called with a position that was found.
    return position >= 0 && host.ConfigPlugin(static_cast<size_t>(position));
}

}  // namespace brivanta::audio
