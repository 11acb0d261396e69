/*
 * Builds the send chain, capture or fallback, then plug-ins, then encoder, by swapping stages into
 * one long-lived TSendPipeline and reporting each step's outcome in labels_. PrepareDevice starts
 * the processing thread and installs a capture that fits the settings. PrepareEncoder readies the
 * codec catalogue at the stream's format, and OpenEncoder then opens the encoder. The pipeline's
 * output goes through the constructor's lambda into the stream queue. Close undoes the steps in
 * order: encoder, capture, fallback, thread, catalogue.
 */
#include "server/chain/SendChainBuilder.h"

#include "common/Utils.h"

namespace brivanta::server {

// The initializers rely on declaration order: log_ and plugins_ exist before pipeline_ and
// fallback_ take references to them. The lambda captures queue by reference, so the queue must
// outlive the pipeline.
TSendChainBuilder::TSendChainBuilder(audio::IWaveBackend& backend, common::IClock& clock,
                                     TStreamQueue& queue, LogFn log, LogFn retryLog,
                                     std::function<void()> encoderClosed,
                                     TSendPipeline::ChangeSink inputChanged)
    : backend_(backend),
      log_(std::move(log)),
      retryLog_(std::move(retryLog)),
      encoderClosed_(std::move(encoderClosed)),
      pipeline_(
          plugins_, clock,
          [&queue](const uint8_t* data, uint32_t size) {
              // Every piece the pipeline emits is queued as a btMusic block.
              queue.Append(data, size, protocol::btMusic);
          },
          std::move(inputChanged)),
      fallback_(pipeline_, clock, log_) {
    plugins_.InitPlugins();
}

TSendChainBuilder::~TSendChainBuilder() {
    // Close runs here so the encoder is closed, the capture stopped and the processing thread
    // joined before pipeline_ and plugins_, which its pass uses, are destroyed.
    Close();
}

void TSendChainBuilder::PreparePlugins(const TSetting& settings) {
    // Plug-ins an earlier attempt loaded are already in the chain; asking for
    // them again would only report false errors.
    std::vector<std::string> notLoaded;
    for (const std::string& name : settings.PluginsInUse) {
        // A negative position means the plug-in is not in the chain.
        if (plugins_.PositionOf(name) < 0) {
            notLoaded.push_back(name);
        }
    }
    audio::LoadPluginsInUse(plugins_, settings.PluginPath, notLoaded, retryLog_);
}

void TSendChainBuilder::StartProcessThread() {
    // The thread is created once, and later calls leave the running one in place.
    if (!processThread_) {
        log_("Prepare device and stream");
        processThread_ =
            std::make_unique<TProcessThread>([this] { pipeline_.Pass(); }, log_, &pipeline_);
    }
}

bool TSendChainBuilder::PrepareFallback(const TSetting& settings) {
    // Only an enabled fallback needs the thread, since it may play with no capture. Prepare runs
    // in every case.
    if (settings.Fallback.Enabled()) {
        StartProcessThread();
    }
    return fallback_.Prepare(settings);
}

bool TSendChainBuilder::Capturing() const {
    const TWaveCapture* capture = pipeline_.Capture();
    return capture && capture->Active();
}

std::pair<int, int> TSendChainBuilder::StreamFormat(const TSetting& settings) const {
    if (const TWaveCapture* capture = pipeline_.Capture()) {
        return {capture->SamplesPerSec, capture->Mono ? 1 : 2};
    }
    return {settings.SampleRate, settings.Channels};
}

bool TSendChainBuilder::PrepareDevice(const TSetting& settings) {
    StartProcessThread();
    // A new capture lists the devices as they are now; it is started and
    // swapped in only when the running one does not fit the settings.
    auto candidate = std::make_unique<TWaveCapture>(backend_, log_);
    // A negative index means the settings' device is not among those listed now.
    const int32_t position = candidate->IndexOfDevice(settings.Device);
    if (position < 0) {
        std::vector<std::string> names;
        for (int32_t i = 0; i < candidate->DeviceCount(); ++i) {
            names.push_back(candidate->DeviceName(i));
        }
        retryLog_(audio::MissingDeviceText("input", "setting", settings.Device, names));
        labels_.deviceOk = false;
        // An empty device setting asks for one to be defined; otherwise the label names the device
        // being waited for.
        labels_.device =
            settings.Device.empty() ? "Define wave device" : "Wait for " + settings.Device;
        return false;
    }
    labels_.deviceOk = true;
    if (const TWaveCapture* running = pipeline_.Capture(); running && running->Active()) {
        const int channels = running->Mono ? 1 : 2;
        // The running capture is compared by device name rather than index, since the candidate
        // keeps its own device list.
        if (running->DeviceName(running->DeviceIndex()) == candidate->DeviceName(position) &&
            running->SamplesPerSec == settings.SampleRate && channels == settings.Channels) {
            return true;
        }
        // The unfitting capture is removed and stopped before the candidate starts.
        StopCapture();
    }
    // On failure the candidate is freed with its unique_ptr, and the pipeline has no capture.
    if (StartCapture(std::move(candidate), position, settings) != 0) {
        labels_.deviceOk = false;
        retryLog_("Error! Error start wave stream!");
        return false;
    }
    return true;
}

int TSendChainBuilder::StartCapture(std::unique_ptr<TWaveCapture> capture, int32_t position,
                                    const TSetting& settings) {
    capture->SelectDevice(position);
    capture->SamplesPerSec = settings.SampleRate;
    capture->Mono = settings.Channels == 1 ? 1 : 0;
    capture->BitsPerSample = 16;
    // The setting counts kilobyte steps from zero per channel, for example BlockSize 3 in stereo
    // gives 4 * 1024 * 2 = 8192.
    capture->BlockSize = (settings.BlockSize + 1) * 1024 * settings.Channels;
    // The queue length is SampleRate * 4 * Channels, for example 44100 * 4 * 2 = 352800.
    capture->SetQueueLength(settings.SampleRate * 4 * settings.Channels);
    pipeline_.SetCaptureBlockSize(capture->BlockSize);  // the fallback's paced blocks
    labels_.device = capture->DeviceName(position);
    labels_.freq = std::to_string(settings.SampleRate) + " Hz";
    labels_.channel = settings.Channels == 1 ? "Mono" : "Stereo";
    const int result = capture->Start();
    if (result == 0) {
        // The capture is installed only once it has started, so the pass never sees a capture that
        // failed to start.
        pipeline_.InstallCapture(std::move(capture));
    }
    return result;
}

void TSendChainBuilder::SetBlockSize(const TSetting& settings) {
    // This is the same formula as in StartCapture, so the fallback's paced blocks match a
    // capture's.
    pipeline_.SetCaptureBlockSize((settings.BlockSize + 1) * 1024 * settings.Channels);
}

void TSendChainBuilder::StopCapture() {
    // InstallCapture returns the previous capture. Taking it out first means the pass stops
    // reading it before Stop, and it is freed at the end of this statement.
    if (auto capture = pipeline_.InstallCapture(nullptr); capture && capture->Active()) {
        capture->Stop();
    }
}

bool TSendChainBuilder::PrepareEncoder(const TSetting& settings) {
    if (!pipeline_.Capture() && !HasFallback()) {
        return false;  // no input yet: the encoder follows the capture's format
    }
    const auto [rate, channels] = StreamFormat(settings);
    if (!catalogue_) {
        // The catalogue is created once, at the first stream format. Later calls only update its
        // rate and channels.
        catalogue_ = std::make_unique<audio::TACM>(audio::TACM::kEncode, rate, channels, 0, true);
    }
    if (const audio::TACM* encoder = pipeline_.Encoder();
        encoder && (encoder->SamplesPerSec() != rate || encoder->Channels() != channels)) {
        CloseEncoder();
    }
    if (settings.Driver.empty()) {
        labels_.driverOk = false;
        retryLog_("Settings: ...Please select driver...");
        return false;
    }
    labels_.driver = settings.Driver;
    catalogue_->SetSamplesPerSec(rate);
    catalogue_->SetChannels(channels);
    // The drivers are enumerated again at the new rate and channels before the driver is chosen.
    catalogue_->Enumerate();
    if (!catalogue_->SelectDriver(settings.Driver)) {
        labels_.driverOk = false;
        retryLog_("Error: Error apply driver");
        return false;
    }
    labels_.driverOk = true;
    return SelectFormat(settings);
}

bool TSendChainBuilder::SelectFormat(const TSetting& settings) {
    // FindFormat returns a negative position when the driver has no format with this tag and
    // index.
    const int position = catalogue_->FindFormat(static_cast<uint16_t>(settings.Tag),
                                                static_cast<uint32_t>(settings.FormatIndex));
    if (position < 0) {
        labels_.codecOk = false;
        labels_.codec.clear();
        retryLog_("Error: Error apply codec");
        return false;
    }
    labels_.codecOk = true;
    labels_.codec = catalogue_->FormatName(position);
    return true;
}

bool TSendChainBuilder::CanRun() const {
    return (Capturing() || HasFallback()) && catalogue_;
}

TSendChainBuilder::EncoderStart TSendChainBuilder::OpenEncoder(const TSetting& settings,
                                                               TEncodedStream& stream) {
    const int position = catalogue_->FindFormat(static_cast<uint16_t>(settings.Tag),
                                                static_cast<uint32_t>(settings.FormatIndex));
    if (position < 0) {
        return EncoderStart::NoFormat;
    }
    // Only one encoder runs at a time, so a second open is refused.
    if (pipeline_.Encoder()) {
        return EncoderStart::Failed;
    }
    const auto [rate, channels] = StreamFormat(settings);
    auto encoder = std::make_unique<audio::TACM>(audio::TACM::kEncode, rate, channels, 0, false);
    // The buffer is half a second of samples, for example 22050 at 44100 Hz.
    encoder->SetBufferSize(rate / 2);
    encoder->SetThreshold(256);
    if (encoder->Open(*catalogue_->FormatAt(position)) != 0) {
        return EncoderStart::Failed;
    }
    pipeline_.InstallEncoder(std::move(encoder));
    // The encoder has been moved into the pipeline, so its chosen format is read back from there.
    const audio::TACMFormatItem& current = *pipeline_.Encoder()->Current();
    const std::string driver = catalogue_->DriverName(catalogue_->DriverIndex);
    stream.params = protocol::TStreamParams{current.Description(), driver, current.Name};
    stream.musicBlockAlign = common::WholeBlockBytes(current.Description());
    labels_.codecOk = true;
    labels_.driver = driver;
    labels_.codec = current.Name;
    return EncoderStart::Opened;
}

void TSendChainBuilder::CloseEncoder() {
    // The encoder is taken out of the pipeline before Close, so the pass no longer feeds it.
    if (auto encoder = pipeline_.InstallEncoder(nullptr)) {
        encoder->Close();
    }
    // This callback fires even when no encoder was installed.
    if (encoderClosed_) {
        encoderClosed_();
    }
}

void TSendChainBuilder::Close() {
    // The check means Close fires encoderClosed only when an encoder was open.
    if (pipeline_.Encoder()) {
        CloseEncoder();
    }
    StopCapture();
    fallback_.Close();
    processThread_.reset();  // terminates and joins the processing thread
    catalogue_.reset();
}

bool TSendChainBuilder::LoadPlugin(const std::string& folder, const std::string& fileName) {
    return audio::LoadPluginByName(plugins_, folder, fileName, log_);
}

bool TSendChainBuilder::UnloadPlugin(const std::string& fileName) {
    return audio::UnloadPluginByName(plugins_, fileName);
}

void TSendChainBuilder::ConfigPlugin(const std::string& fileName) {
    audio::ConfigPluginByName(plugins_, fileName);
}

std::vector<std::string> TSendChainBuilder::LoadedPlugins() const {
    std::vector<std::string> loaded;
    for (const audio::TPluginItem& item : plugins_.Plugins()) {
        // Scanned plug-ins that are not loaded are left out.
        if (item.Loaded) {
            loaded.push_back(item.Name);
        }
    }
    return loaded;
}

TSendChainBuilder::Levels TSendChainBuilder::CaptureLevels() const {
    const TWaveCapture* capture = pipeline_.Capture();
    if (!capture || !capture->Active()) {
        // Without an active capture the default Levels are returned: not capturing, -100 on both
        // sides.
        return {};
    }
    return {true, capture->LevelLeftDb(), capture->LevelRightDb()};
}

}  // namespace brivanta::server
