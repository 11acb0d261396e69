#include "audio/PortAudioDevices.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "audio/DeviceRingTransfer.h"

namespace brivanta::audio {
namespace {

constexpr int64_t kRescanIntervalMs = 2000;

// ALSA and JACK print every failed probe to stderr; on a machine without a
// sound card that is a page of noise per scan. Failures reach us as
// PortAudio result codes anyway.
void SilentAlsa(const char*, int, const char*, int, const char*, ...) {}
void SilentJack(const char*) {}

// PortAudio is one library per process, initialised by reference count. This
// keeps one reference for all back ends, knows how many streams are open and
// serialises every PortAudio call but the stream callbacks.
class TPaLibrary {
  public:
    static TPaLibrary& Instance() {
        static TPaLibrary* const library =
            new TPaLibrary;  // lives until exit, never torn down early
        return *library;
    }

    std::mutex& Mutex() { return mutex_; }

    // The calls below need Mutex() held.
    PaError Acquire() {
        if (users_++ == 0) {
            Initialise();
        }
        return initError_;
    }
    void Release() {
        if (--users_ == 0 && initError_ == paNoError) {
            Pa_Terminate();
            initError_ = paNotInitialized;
        }
    }
    // Re-initialises, so that devices plugged in since are seen; only while no
    // stream is open, since terminating closes every stream.
    bool Reinitialise() {
        if (openStreams_ > 0) {
            return false;
        }
        if (initError_ == paNoError) {
            Pa_Terminate();
        }
        Initialise();
        return true;
    }
    PaError Status() const { return initError_; }
    void StreamOpened() { ++openStreams_; }
    void StreamClosed() { --openStreams_; }

  private:
    void Initialise() {
        snd_lib_error_set_handler(SilentAlsa);
        jack_set_error_function(SilentJack);
        jack_set_info_function(SilentJack);
        initError_ = Pa_Initialize();
    }

    std::mutex mutex_;
    int users_ = 0;                         // guarded by mutex_
    int openStreams_ = 0;                   // guarded by mutex_
    PaError initError_ = paNotInitialized;  // guarded by mutex_
};

int InputCallback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                  PaStreamCallbackFlags flags, void* user) noexcept {
    auto& transfer = *static_cast<TDeviceRingTransfer*>(user);
    if ((flags & paInputOverflow) != 0) {
        transfer.HostOverrun();
    }
    transfer.Record(static_cast<const uint8_t*>(input), frames * transfer.FrameBytes());
    return paContinue;
}

int OutputCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags flags, void* user) noexcept {
    auto& transfer = *static_cast<TDeviceRingTransfer*>(user);
    if ((flags & paOutputUnderflow) != 0) {
        transfer.HostUnderrun();
    }
    transfer.Play(static_cast<uint8_t*>(output), frames * transfer.FrameBytes());
    return paContinue;
}

class TPortAudioStream final : public IWaveStream {
  public:
    // Opens the stream; the library mutex must be held.
    static int Open(TPaLibrary& library, const PaStreamParameters& parameters,
                    TWaveDirection direction, double sampleRate, uint8_t silence,
                    std::unique_ptr<IWaveStream>& stream) {
        const size_t frameBytes = static_cast<size_t>(parameters.channelCount) *
                                  Pa_GetSampleSize(parameters.sampleFormat);
        auto transfer = std::make_unique<TDeviceRingTransfer>(frameBytes, silence);
        const bool input = direction == TWaveDirection::Input;
        PaStream* handle = nullptr;
        const PaError error =
            Pa_OpenStream(&handle, input ? &parameters : nullptr, input ? nullptr : &parameters,
                          sampleRate, paFramesPerBufferUnspecified, paNoFlag,
                          input ? InputCallback : OutputCallback, transfer.get());
        if (error != paNoError) {
            return error;
        }
        library.StreamOpened();
        stream.reset(new TPortAudioStream(library, handle, std::move(transfer)));
        return 0;
    }

    ~TPortAudioStream() override {
        transfer_->Detach();
        std::lock_guard lock(library_.Mutex());
        if (Pa_IsStreamStopped(handle_) == 0) {
            Pa_AbortStream(handle_);
        }
        Pa_CloseStream(handle_);
        library_.StreamClosed();
    }

    int Start() override {
        transfer_->Attach();
        std::lock_guard lock(library_.Mutex());
        return Pa_IsStreamStopped(handle_) == 1 ? Pa_StartStream(handle_) : 0;
    }

    int AddBuffer(TWaveBuffer& buffer) override {
        return transfer_->Hand(buffer) ? 0 : wave_error::kNoMemory;
    }

    void Pump() override {}

    int Reset() override {
        // Off the buffers first: even if the host fails to stop, no callback
        // touches them once this returns.
        transfer_->Detach();
        std::lock_guard lock(library_.Mutex());
        PaError error = paNoError;
        if (Pa_IsStreamStopped(handle_) == 0) {
            error = Pa_AbortStream(handle_);
        }
        transfer_->Clear();
        return error;
    }

    TWaveDeviceCounters Counters() const override { return transfer_->Counters(); }

    void SetBufferSignal(TBufferSignal* signal) override { transfer_->SetSignal(signal); }

  private:
    TPortAudioStream(TPaLibrary& library, PaStream* handle,
                     std::unique_ptr<TDeviceRingTransfer> transfer)
        : library_(library), handle_(handle), transfer_(std::move(transfer)) {}

    TPaLibrary& library_;
    PaStream* const handle_;
    const std::unique_ptr<TDeviceRingTransfer> transfer_;
};

// A device seen in some scan; its position in the known list is its number.
struct TKnownDevice {
    std::string key;  // host API and name, to find it again after a rescan
    std::string name;
    PaDeviceIndex index = paNoDevice;  // in the current scan; paNoDevice when gone
    int maxInputs = 0;
    int maxOutputs = 0;
    PaTime inputLatency = 0;
    PaTime outputLatency = 0;
    bool cdInput = false;  // passed the 44.1 kHz 16-bit stereo test once
    bool cdOutput = false;
};

}  // namespace

struct TPortAudioBackend::State {
    State(common::IClock& clock, DeviceLog log)
        : clock(clock), log(std::move(log)), library(TPaLibrary::Instance()) {}

    common::IClock& clock;
    const DeviceLog log;
    TPaLibrary& library;
    // Guarded by library.Mutex().
    std::vector<TKnownDevice> known;
    PaError loggedError = paNoError;

    // The lists of the last finished scan. A rescan (PortAudio re-initialised,
    // every device probed) can take long, so it runs on a thread of its own
    // and whoever asks for the list meanwhile gets the last one at once.
    std::mutex listMutex;
    std::vector<TWaveDeviceInfo> inputs;   // guarded by listMutex
    std::vector<TWaveDeviceInfo> outputs;  // guarded by listMutex
    int64_t lastScanMs = 0;                // guarded by listMutex
    bool scanning = false;                 // guarded by listMutex
    std::thread scanner;                   // started and joined under listMutex

    // Called with library.Mutex() held.
    void Scan();
    void TestCdFormat(TKnownDevice& device) const;
    TKnownDevice* Find(TWaveDirection direction, int32_t deviceId);
    std::vector<TWaveDeviceInfo> List(TWaveDirection direction);
    // Called with neither lock held.
    void PublishLists();
    void RescanIfDue();
    void Rescan();
};

void TPortAudioBackend::State::PublishLists() {
    std::vector<TWaveDeviceInfo> newInputs;
    std::vector<TWaveDeviceInfo> newOutputs;
    {
        std::lock_guard lock(library.Mutex());
        newInputs = List(TWaveDirection::Input);
        newOutputs = List(TWaveDirection::Output);
    }
    std::lock_guard lock(listMutex);
    inputs = std::move(newInputs);
    outputs = std::move(newOutputs);
    lastScanMs = clock.NowMs();
}

// Called with listMutex held.
void TPortAudioBackend::State::RescanIfDue() {
    if (scanning || clock.NowMs() - lastScanMs < kRescanIntervalMs) {
        return;
    }
    if (scanner.joinable()) {
        scanner.join();  // the last rescan has finished its work
    }
    scanning = true;
    scanner = std::thread([this] { Rescan(); });
}

// The rescan thread.
void TPortAudioBackend::State::Rescan() {
    try {
        {
            std::lock_guard lock(library.Mutex());
            if (library.Reinitialise()) {  // refused while a stream is open: the last scan stays
                Scan();
            }
        }
        PublishLists();
    } catch (const std::exception&) {  // no memory for the lists: the last ones stay
    }
    std::lock_guard lock(listMutex);
    scanning = false;
}

void TPortAudioBackend::State::Scan() {
    for (TKnownDevice& device : known) {
        device.index = paNoDevice;
    }
    const PaError status = library.Status();
    if (status != paNoError) {
        if (status != loggedError && log) {
            log(std::string("PortAudio is not available: ") + Pa_GetErrorText(status));
        }
        loggedError = status;
        return;
    }
    loggedError = paNoError;
    const PaDeviceIndex count = std::max<PaDeviceIndex>(0, Pa_GetDeviceCount());
    for (PaDeviceIndex index = 0; index < count; ++index) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
        const PaHostApiInfo* api = info != nullptr ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
        if (info == nullptr || info->name == nullptr) {
            continue;
        }
        const std::string key = std::string(api != nullptr ? api->name : "") + '/' + info->name;
        auto found = std::find_if(known.begin(), known.end(), [&](const TKnownDevice& device) {
            return device.key == key && device.index == paNoDevice;
        });
        if (found == known.end()) {
            found = known.insert(known.end(), TKnownDevice{key, info->name});
        }
        found->index = index;
        found->maxInputs = info->maxInputChannels;
        found->maxOutputs = info->maxOutputChannels;
        found->inputLatency = info->defaultHighInputLatency;
        found->outputLatency = info->defaultHighOutputLatency;
        TestCdFormat(*found);
    }
}

void TPortAudioBackend::State::TestCdFormat(TKnownDevice& device) const {
    PaStreamParameters parameters{};
    parameters.device = device.index;
    parameters.channelCount = 2;
    parameters.sampleFormat = paInt16;
    if (!device.cdInput && device.maxInputs >= 2) {
        parameters.suggestedLatency = device.inputLatency;
        device.cdInput = Pa_IsFormatSupported(&parameters, nullptr, 44100.0) == paFormatIsSupported;
    }
    if (!device.cdOutput && device.maxOutputs >= 2) {
        parameters.suggestedLatency = device.outputLatency;
        device.cdOutput =
            Pa_IsFormatSupported(nullptr, &parameters, 44100.0) == paFormatIsSupported;
    }
}

TKnownDevice* TPortAudioBackend::State::Find(TWaveDirection direction, int32_t deviceId) {
    if (deviceId < 0 || static_cast<size_t>(deviceId) >= known.size()) {
        return nullptr;
    }
    TKnownDevice& device = known[static_cast<size_t>(deviceId)];
    const int channels = direction == TWaveDirection::Input ? device.maxInputs : device.maxOutputs;
    return device.index != paNoDevice && channels > 0 ? &device : nullptr;
}

namespace {

// The stream parameters for a PCM format, or false when PortAudio has no
// sample format for it.
bool ToParameters(const TKnownDevice& device, TWaveDirection direction,
                  const common::TWaveFormatEx& format, PaStreamParameters& parameters) {
    if (format.wFormatTag != common::kWaveFormatPcm || format.nChannels == 0 ||
        format.nBlockAlign != format.nChannels * format.wBitsPerSample / 8) {
        return false;
    }
    parameters = PaStreamParameters{};
    parameters.device = device.index;
    parameters.channelCount = format.nChannels;
    if (format.wBitsPerSample == 16) {
        parameters.sampleFormat = paInt16;
    } else if (format.wBitsPerSample == 8) {
        parameters.sampleFormat = paUInt8;
    } else {
        return false;
    }
    parameters.suggestedLatency =
        direction == TWaveDirection::Input ? device.inputLatency : device.outputLatency;
    return true;
}

}  // namespace

TPortAudioBackend::TPortAudioBackend(common::IClock& clock, DeviceLog log)
    : state_(std::make_unique<State>(clock, std::move(log))) {
    {
        std::lock_guard lock(state_->library.Mutex());
        state_->library.Acquire();
        state_->Scan();
    }
    state_->PublishLists();
}

TPortAudioBackend::~TPortAudioBackend() {
    std::thread scanner;
    {
        std::lock_guard lock(state_->listMutex);
        scanner = std::move(state_->scanner);
    }
    if (scanner.joinable()) {
        scanner.join();  // outside the lock, which a running rescan still takes
    }
    std::lock_guard lock(state_->library.Mutex());
    state_->library.Release();
}

std::vector<TWaveDeviceInfo> TPortAudioBackend::Devices(TWaveDirection direction) {
    std::lock_guard lock(state_->listMutex);
    state_->RescanIfDue();
    return direction == TWaveDirection::Input ? state_->inputs : state_->outputs;
}

std::vector<TWaveDeviceInfo> TPortAudioBackend::State::List(TWaveDirection direction) {
    std::vector<std::pair<PaDeviceIndex, TWaveDeviceInfo>> present;
    for (size_t id = 0; id < known.size(); ++id) {
        if (const TKnownDevice* device = Find(direction, static_cast<int32_t>(id))) {
            const bool cd = direction == TWaveDirection::Input ? device->cdInput : device->cdOutput;
            present.push_back({device->index, {static_cast<int32_t>(id), device->name, cd}});
        }
    }
    std::sort(present.begin(), present.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TWaveDeviceInfo> devices;
    for (auto& [index, info] : present) {
        devices.push_back(std::move(info));
    }
    return devices;
}

// The stream parameters of a listed device for the format; 0 or a result code.
// Called with the library's lock held.
int TPortAudioBackend::StreamParameters(TWaveDirection direction, int32_t deviceId,
                                        const common::TWaveFormatEx& format,
                                        PaStreamParameters& parameters) const {
    if (state_->library.Status() != paNoError) {
        return state_->library.Status();
    }
    const TKnownDevice* device = state_->Find(direction, deviceId);
    if (device == nullptr) {
        return wave_error::kBadDeviceId;
    }
    return ToParameters(*device, direction, format, parameters) ? 0 : wave_error::kBadFormat;
}

int TPortAudioBackend::QueryFormat(TWaveDirection direction, int32_t deviceId,
                                   const common::TWaveFormatEx& format) {
    std::lock_guard lock(state_->library.Mutex());
    PaStreamParameters parameters;
    if (const int result = StreamParameters(direction, deviceId, format, parameters); result != 0) {
        return result;
    }
    const bool input = direction == TWaveDirection::Input;
    const PaError error = Pa_IsFormatSupported(
        input ? &parameters : nullptr, input ? nullptr : &parameters, format.nSamplesPerSec);
    return error == paFormatIsSupported ? 0 : error;
}

int TPortAudioBackend::Open(TWaveDirection direction, int32_t deviceId,
                            const common::TWaveFormatEx& format,
                            std::unique_ptr<IWaveStream>& stream) {
    std::lock_guard lock(state_->library.Mutex());
    PaStreamParameters parameters;
    if (const int result = StreamParameters(direction, deviceId, format, parameters); result != 0) {
        return result;
    }
    const uint8_t silence = format.wBitsPerSample == 8 ? 128 : 0;
    return TPortAudioStream::Open(state_->library, parameters, direction, format.nSamplesPerSec,
                                  silence, stream);
}

std::string PortAudioErrorText(int code) {
    return Pa_GetErrorText(code);
}

}  // namespace brivanta::audio
