#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/PluginInterface.h"

namespace brivanta::audio {

// One plug-in that was asked to load, whether or not loading succeeded.
struct TPluginItem {
    std::string Name;  // the file name, without folder, at most 128 bytes
    bool Loaded = false;
    void* Library = nullptr;
    winampDSPModule* Module = nullptr;
    winampDSPHeader* Header = nullptr;
};

// The host of DSP plug-ins: the plug-in files of a folder and the chain of
// plug-ins loaded from it, run in order over each block of audio.
//
// Threads: ScanPlugins, LoadPlugin, UnloadPlugin, ConfigPlugin and FreePlugins
// belong to the owner's main thread; ProcessPlugins runs on the audio thread.
// The chain is guarded so that a plug-in is never removed (or quit) while a
// block passes through it. A plug-in's configuration (its own dialog, which
// returns when the user closes it) runs on a thread of its own, one at a time
// per host; a plug-in unloaded meanwhile, or the host freed, leaves the chain
// at once, but is quit and its library closed only after its configuration
// returned, on that thread.
class TPluginHost {
  public:
    TPluginHost() = default;
    ~TPluginHost() { FreePlugins(); }
    TPluginHost(const TPluginHost&) = delete;
    TPluginHost& operator=(const TPluginHost&) = delete;

    // Empties both lists without unloading (nothing is loaded yet).
    void InitPlugins();
    // Refills PluginFiles with the "dsp*.so" files of the folder (matched
    // ignoring case), sorted ignoring case; empty for a missing folder.
    void ScanPlugins(const std::string& folder);
    // True when the plug-in was newly loaded and initialised. An item is
    // added for every attempt with a new name, loaded or not.
    bool LoadPlugin(const std::string& folder, const std::string& fileName);
    void UnloadPlugin(size_t position);
    // Starts the plug-in's configuration on its own thread and returns at
    // once; false (and nothing started) for a position outside the chain, a
    // plug-in not loaded or without configuration, or while the configuration
    // of a plug-in of this host is still open.
    bool ConfigPlugin(size_t position);
    // Runs every loaded plug-in over the block in place, as 16-bit stereo at
    // 44100 Hz whatever the stream is, and lowers size to whole 4-byte frames.
    void ProcessPlugins(uint8_t* data, uint32_t& size);
    void FreePlugins();

    // The position of the plug-in of that file name, or -1.
    int PositionOf(const std::string& fileName) const;

    const std::vector<std::string>& PluginFiles() const { return pluginFiles_; }
    // A copy of the chain, for views and tests.
    std::vector<TPluginItem> Plugins() const;

    // The window handle handed to plug-ins as their parent (none by default).
    void SetParentWindow(void* window) { parentWindow_ = window; }

  private:
    struct ConfigRun;

    // Called with chainMutex_ held.
    bool ConfigOpenLocked() const;
    bool AwaitsUnloadLocked(const std::string& name) const;
    // Hands the plug-in's quit and unload to its open configuration; false
    // when its configuration is not open.
    bool DeferUnloadLocked(const TPluginItem& item);

    std::vector<std::string> pluginFiles_;  // main thread only
    void* parentWindow_ = nullptr;

    mutable std::mutex chainMutex_;
    std::vector<TPluginItem> plugins_;  // written on the main thread under chainMutex_
    // The configuration started last, shared with its thread; guarded by chainMutex_.
    std::shared_ptr<ConfigRun> configRun_;
};

// Loads the plug-ins in use from the folder in order, as both programs do at
// start-up, logging "Error load <path>" for a plug-in that fails and
// "Plugins: file don't exists <path>" for a file that is missing.
void LoadPluginsInUse(TPluginHost& host, const std::string& folder,
                      const std::vector<std::string>& inUse,
                      const std::function<void(const std::string&)>& log);

// The settings dialog's plug-in page acts on the running chain by file name:
// a plug-in already in the chain is not loaded again ("Error load <path>" is
// logged for one that fails), a name not in the chain is ignored. True when
// the chain changed.
bool LoadPluginByName(TPluginHost& host, const std::string& folder, const std::string& fileName,
                      const std::function<void(const std::string&)>& log);
bool UnloadPluginByName(TPluginHost& host, const std::string& fileName);
// Starts the plug-in's configuration (see ConfigPlugin); false when it did not start.
bool ConfigPluginByName(TPluginHost& host, const std::string& fileName);

}  // namespace brivanta::audio
