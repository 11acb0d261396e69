/*
 * Wraps a codec layer reached through msacm::IAcm. It lists drivers and the formats each can
 * convert to or from a PCM description held in pcmFormat_, opens one conversion stream for a
 * chosen format, and feeds it through a fixed source buffer. Enumerate fills drivers_,
 * AcceptFormat attaches only formats whose driver confirms a suggestion, and drivers left without
 * formats are dropped. Format lookups by position or tag work on the driver selected through
 * DriverIndex. The order of use is Open, then Convert any number of times, then Close, which runs
 * a final END pass. Convert runs the codec once the buffered bytes reach threshold_, handing
 * output to OnHaveData and consumed input to OnSourceUsed.
 */
#include "audio/ACM.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace brivanta::audio {
namespace {

using msacm::FormatBytes;

// The extra size field of the PCM description: 18, as the enumeration expects.
constexpr uint16_t kPcmExtraSizeField = 18;
// The result CallConvert substitutes when the codec throws, so the throw goes through the same
// error reporting as a failed call.
constexpr int kExceptionResult = 512;

std::string CutName(const std::string& name) {
    return name.substr(0, TACM::kMaxNameLength);
}

// Sets a flag for the lifetime of one conversion pass.
class TPassFlag {
  public:
    // The flag is cleared on every exit from the pass, including one by exception.
    explicit TPassFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~TPassFlag() { flag_ = false; }
    TPassFlag(const TPassFlag&) = delete;
    TPassFlag& operator=(const TPassFlag&) = delete;

  private:
    bool& flag_;
};

}  // namespace

uint16_t TACMFormatItem::FormatTag() const {
    return Description().wFormatTag;
}

// FormatTag and the FindFormats comparisons decode the stored format bytes on every call.
common::TWaveFormatEx TACMFormatItem::Description() const {
    common::TWaveFormatEx description;
    msacm::DecodeFormat(Format, description);
    return description;
}

// The PCM side starts at 16 bits per sample. The source buffer holds a quarter second of PCM, at
// least kMinBufferSize; for example, 44100 Hz stereo gives 176400 bytes/s and a 44100-byte buffer.
// The threshold is a quarter of the buffer, 11025 bytes in that example.
TACM::TACM(uint8_t direction, int samplesPerSec, int channels, uint16_t tagFilter,
           bool enumerateNow, std::shared_ptr<msacm::IAcm> acm)
    : TagFilter(tagFilter), acm_(std::move(acm)), direction_(direction) {
    RebuildPcmFormat(samplesPerSec, channels, 16);
    SetBufferSize(static_cast<int>(pcmFormat_.nAvgBytesPerSec / 4));
    threshold_ = srcSize_ / 4;
    if (enumerateNow) {
        Enumerate();
    }
}

TACM::~TACM() {
    try {
        // Destroying without Close only releases the stream: no END pass runs, the header is not
        // unprepared, and OnStop is not called.
        stream_.reset();
    } catch (...) {  // clean-up always finishes
    }
}

void TACM::RebuildPcmFormat(int samplesPerSec, int channels, int bitsPerSample) {
    // The bits are divided by 8 before multiplying by channels; for example, 16-bit stereo gives a
    // block align of 4 and 44100 × 4 average bytes per second.
    const auto blockAlign = static_cast<uint16_t>(bitsPerSample / 8 * channels);
    pcmFormat_.wFormatTag = common::kWaveFormatPcm;
    pcmFormat_.nChannels = static_cast<uint16_t>(channels);
    pcmFormat_.nSamplesPerSec = static_cast<uint32_t>(samplesPerSec);
    pcmFormat_.nBlockAlign = blockAlign;
    pcmFormat_.nAvgBytesPerSec = static_cast<uint32_t>(samplesPerSec) * blockAlign;
    pcmFormat_.wBitsPerSample = static_cast<uint16_t>(bitsPerSample);
    pcmFormat_.cbSize = kPcmExtraSizeField;
}

// Each setter rebuilds the whole PCM description; the buffer size chosen in the constructor is not
// recomputed.
void TACM::SetSamplesPerSec(int Value) {
    RebuildPcmFormat(Value, Channels(), BitsPerSample());
}

void TACM::SetChannels(int Value) {
    RebuildPcmFormat(SamplesPerSec(), Value, BitsPerSample());
}

void TACM::SetBitsPerSample(int Value) {
    RebuildPcmFormat(SamplesPerSec(), Channels(), Value);
}

// If the size metric cannot be read, drivers_ stays empty and maxFormatSize_ is 0.
void TACM::Enumerate() {
    drivers_.clear();
    if (acm_->Metrics(msacm::ACM_METRIC_MAX_SIZE_FORMAT, maxFormatSize_) !=
        msacm::MMSYSERR_NOERROR) {
        maxFormatSize_ = 0;
        return;
    }
    RebuildPcmFormat(SamplesPerSec(), Channels(), BitsPerSample());
    // The template carries the direction in wFormatTag and the tag filter in cbSize for
    // AcceptFormat; with no filter, cbSize gets 18, which AcceptFormat treats as accepting any
    // tag.
    common::TWaveFormatEx enumTemplate = pcmFormat_;
    enumTemplate.wFormatTag = direction_;
    enumTemplate.cbSize = TagFilter != 0 ? TagFilter : kPcmExtraSizeField;

    for (msacm::DriverId id : acm_->EnumDrivers()) {
        std::string longName;
        // A driver whose details fail is not listed, so AcceptFormat rejects its formats too.
        if (acm_->DriverDetails(id, longName) == msacm::MMSYSERR_NOERROR) {
            auto item = std::make_unique<TACMDriverItem>();
            item->DriverId = id;
            item->Name = CutName(longName);
            drivers_.push_back(std::move(item));
        }
    }
    acm_->FormatEnum(
        msacm::EncodeFormat(pcmFormat_), msacm::ACM_FORMATENUMF_CONVERT,
        [&](const msacm::TFormatDetails& details) { AcceptFormat(enumTemplate, details); });
    // Only drivers with at least one accepted format stay, so positions and DriverCount cover
    // usable drivers only.
    std::erase_if(drivers_, [](const auto& driver) { return driver->Formats.empty(); });
}

// Keeps a listed format when it passes the tag filter, fits the PCM side and
// its driver confirms that it converts in this converter's direction.
void TACM::AcceptFormat(const common::TWaveFormatEx& enumTemplate,
                        const msacm::TFormatDetails& details) {
    // A filter of 0 or 18 accepts any tag; any other value must equal the listed format's tag.
    const uint16_t filter = enumTemplate.cbSize;
    common::TWaveFormatEx listed;
    if (!(filter == 0 || filter == kPcmExtraSizeField || filter == details.formatTag) ||
        !msacm::DecodeFormat(details.format, listed) ||
        listed.nSamplesPerSec != enumTemplate.nSamplesPerSec ||
        listed.nChannels != enumTemplate.nChannels) {
        return;
    }
    const auto driver = std::find_if(drivers_.begin(), drivers_.end(), [&](const auto& item) {
        return item->DriverId == details.driverId;
    });
    msacm::TDriverHandle handle;
    // The driver must be listed and must open; otherwise the format is skipped.
    if (driver == drivers_.end() ||
        acm_->DriverOpen(details.driverId, handle) != msacm::MMSYSERR_NOERROR) {
        return;
    }
    FormatBytes codec = details.format;
    common::TWaveFormatEx pcm = enumTemplate;
    pcm.wFormatTag = common::kWaveFormatPcm;
    pcm.cbSize = kPcmExtraSizeField;
    FormatBytes pcmBytes = msacm::EncodeFormat(pcm);
    // Encoding asks for a PCM-to-codec suggestion and decoding asks for codec-to-PCM. Only the
    // call's success matters, and it works on copies, so the listed format is stored unchanged.
    const int suggested =
        direction_ == kEncode
            ? acm_->FormatSuggest(handle, pcmBytes, codec, msacm::ACM_FORMATSUGGESTF_WFORMATTAG)
            : acm_->FormatSuggest(handle, codec, pcmBytes, msacm::ACM_FORMATSUGGESTF_WFORMATTAG);
    acm_->DriverClose(handle);
    if (suggested != msacm::MMSYSERR_NOERROR) {
        return;
    }
    auto item = std::make_unique<TACMFormatItem>();
    item->DriverId = details.driverId;
    item->FormatIndex = details.formatIndex;
    item->Name = CutName(details.description);
    item->Format = details.format;
    (*driver)->Formats.push_back(std::move(item));
}

// Out-of-range positions give an empty name.
std::string TACM::DriverName(int Position) const {
    if (Position < 0 || Position >= DriverCount()) {
        return {};
    }
    return drivers_[Position]->Name;
}

std::string TACM::DriverNameById(msacm::DriverId DriverId) const {
    for (const auto& driver : drivers_) {
        if (driver->DriverId == DriverId) {
            return driver->Name;
        }
    }
    return {};
}

// The first driver whose truncated name matches is selected; with no match, DriverIndex stays as
// it was.
bool TACM::SelectDriver(const std::string& Name) {
    for (int i = 0; i < DriverCount(); ++i) {
        if (drivers_[i]->Name == Name) {
            DriverIndex = i;
            return true;
        }
    }
    return false;
}

const TACMDriverItem* TACM::SelectedDriver() const {
    if (DriverIndex < 0 || DriverIndex >= DriverCount()) {
        return nullptr;
    }
    return drivers_[DriverIndex].get();
}

int TACM::FormatCount() const {
    const TACMDriverItem* driver = SelectedDriver();
    return driver != nullptr ? static_cast<int>(driver->Formats.size()) : 0;
}

std::string TACM::FormatName(int Position) const {
    const TACMFormatItem* format = FormatAt(Position);
    return format != nullptr ? format->Name : std::string();
}

const TACMFormatItem* TACM::FormatAt(int Position) const {
    if (Position < 0 || Position >= FormatCount()) {
        return nullptr;
    }
    return SelectedDriver()->Formats[Position].get();
}

// Returns -1 when no format matches or no driver is selected.
int TACM::FindFormat(uint16_t Tag, uint32_t FormatIndex) const {
    for (int i = 0; i < FormatCount(); ++i) {
        const TACMFormatItem& format = *SelectedDriver()->Formats[i];
        if (format.FormatTag() == Tag && format.FormatIndex == FormatIndex) {
            return i;
        }
    }
    return -1;
}

// Searches every driver, not only the selected one, comparing tag, channels, bits, rate and
// average bytes; block align and extra data are not compared.
std::vector<const TACMFormatItem*> TACM::FindFormats(
    const common::TWaveFormatEx& Description) const {
    std::vector<const TACMFormatItem*> found;
    for (const auto& driver : drivers_) {
        for (const auto& format : driver->Formats) {
            const common::TWaveFormatEx f = format->Description();
            if (f.wFormatTag == Description.wFormatTag && f.nChannels == Description.nChannels &&
                f.wBitsPerSample == Description.wBitsPerSample &&
                f.nSamplesPerSec == Description.nSamplesPerSec &&
                f.nAvgBytesPerSec == Description.nAvgBytesPerSec) {
                found.push_back(format.get());
            }
        }
    }
    return found;
}

// Resizing discards any buffered bytes and lowers the threshold if it now exceeds the buffer.
void TACM::SetBufferSize(int Size) {
    Size = std::max(Size, kMinBufferSize);
    srcBuffer_.assign(static_cast<size_t>(Size), 0);
    srcFill_ = 0;
    srcSize_ = Size;
    threshold_ = std::min(threshold_, Size);
}

// Keeps the threshold between kMinBufferSize and the buffer size.
void TACM::SetThreshold(int Value) {
    threshold_ = std::min(srcSize_, std::max(Value, kMinBufferSize));
}

// Returns -1 while a stream is already open, otherwise the error code of the step that failed. On
// success it fires OnStart.
int TACM::Open(const TACMFormatItem& FormatItem) {
    if (active_) {
        return -1;  // one stream at a time: the owner closes first
    }
    std::unique_ptr<msacm::IStream> stream;
    if (const int opened = OpenStream(FormatItem, stream); opened != msacm::MMSYSERR_NOERROR) {
        return opened;
    }
    if (const int prepared = PrepareStream(*stream); prepared != msacm::MMSYSERR_NOERROR) {
        dstBuffer_.clear();
        dstSize_ = 0;
        header_ = {};
        return prepared;  // the stream closes as it goes out of scope
    }
    stream_ = std::move(stream);
    // START applies only to the first pass, because ConvertPass clears the flags after every pass.
    convertFlags_ = msacm::ACM_STREAMCONVERTF_START;
    active_ = true;
    current_ = FormatItem;
    if (OnStart) {
        OnStart(*this);
    }
    return msacm::MMSYSERR_NOERROR;
}

int TACM::OpenStream(const TACMFormatItem& item, std::unique_ptr<msacm::IStream>& stream) {
    msacm::TDriverHandle driver;
    // Without OpenDriver, the default handle goes to StreamOpen.
    if (OpenDriver) {
        if (const int opened = acm_->DriverOpen(item.DriverId, driver);
            opened != msacm::MMSYSERR_NOERROR) {
            return opened;
        }
    }
    const FormatBytes pcm = msacm::EncodeFormat(pcmFormat_);
    const uint32_t flags = msacm::ACM_STREAMOPENF_NONREALTIME;
    int result;
    if (direction_ == kEncode) {
        result = acm_->StreamOpen(stream, driver, pcm, item.Format, flags);
    } else {
        result = acm_->StreamOpen(stream, driver, item.Format, pcm, flags);
        if (result != msacm::MMSYSERR_NOERROR) {
            // Ask for a PCM format the codec decodes to, and let the layer choose the driver.
            FormatBytes suggested = pcm;
            result = acm_->FormatSuggest(driver, item.Format, suggested,
                                         msacm::ACM_FORMATSUGGESTF_WFORMATTAG);
            if (result == msacm::MMSYSERR_NOERROR && msacm::DecodeFormat(suggested, pcmFormat_)) {
                result = acm_->StreamOpen(stream, msacm::TDriverHandle{}, item.Format,
                                          msacm::EncodeFormat(pcmFormat_), flags);
            }
        }
    }
    if (OpenDriver) {
        // The driver handle is closed whatever StreamOpen returned.
        acm_->DriverClose(driver);
    }
    return result;
}

// Asks the stream for the destination size that a full source buffer needs; a size of zero fails
// with -1 before any buffer is allocated.
int TACM::PrepareStream(msacm::IStream& stream) {
    header_ = {};
    header_.cbStruct = msacm::kStreamHeaderSize;
    header_.pbSrc = srcBuffer_.data();
    header_.cbSrcLength = static_cast<uint32_t>(srcSize_);
    uint32_t dstSize = 0;
    if (const int sized = stream.Size(static_cast<uint32_t>(srcSize_), dstSize);
        sized != msacm::MMSYSERR_NOERROR) {
        return sized;
    }
    if (dstSize == 0) {
        return -1;
    }
    dstBuffer_.assign(dstSize, 0);
    dstSize_ = dstSize;
    header_.pbDst = dstBuffer_.data();
    header_.cbDstLength = dstSize_;
    return stream.PrepareHeader(header_);
}

// Null data counts as zero bytes. Passes repeat while one ran and input remains. For example, with
// a 1000-byte buffer and a threshold of 250, feeding 2500 bytes to a codec that takes everything
// runs passes of 1000, 1000 and 500 bytes.
void TACM::Convert(const uint8_t* Data, size_t Size) {
    const uint8_t* input = Data;
    size_t left = Data != nullptr ? Size : 0;
    while (ConvertPass(input, left) && left > 0) {
    }
}

bool TACM::ConvertPass(const uint8_t*& input, size_t& left) {
    // Re-entry, for example Convert called from a callback, is only reported; the pass still runs.
    if (inConvert_) {
        ReportError("Recurced!");
    }
    if (!active_) {
        return false;
    }
    TPassFlag pass(inConvert_);
    // Only what fits in the free part of the buffer is copied; the rest stays in left for the next
    // pass.
    const size_t copied = std::min(left, static_cast<size_t>(srcSize_ - srcFill_));
    if (copied > 0) {
        std::memcpy(srcBuffer_.data() + srcFill_, input, copied);
    }
    srcFill_ += static_cast<int>(copied);
    input += copied;
    left -= copied;

    header_.cbStruct = msacm::kStreamHeaderSize;
    header_.pbSrc = srcBuffer_.data();
    // Each pass resets the header to the current fill and the whole destination buffer, and zeroes
    // the used counts so values from the previous pass cannot be read.
    header_.cbSrcLength = static_cast<uint32_t>(srcFill_);
    header_.cbSrcLengthUsed = 0;
    header_.cbDstLengthUsed = 0;
    header_.pbDst = dstBuffer_.data();
    header_.cbDstLength = dstSize_;
    const bool ending = (convertFlags_ & msacm::ACM_STREAMCONVERTF_END) != 0;
    // Below the threshold the bytes stay buffered and false ends Convert's loop; at this point
    // left is always 0, since any surplus input would have filled the buffer.
    if (!ending && srcFill_ < threshold_) {
        return false;  // the bytes wait for the next call
    }

    std::string line = HeaderLine("hdr1: ");
    CallConvert(line);
    const uint32_t length = header_.cbSrcLength;
    // Both counts are clamped to the buffer sizes, so a codec reporting more cannot push the
    // callback or memmove past the buffers.
    uint32_t used = std::min(header_.cbSrcLengthUsed, length);
    const uint32_t produced = std::min(header_.cbDstLengthUsed, dstSize_);
    if (produced > 0 && OnHaveData) {
        OnHaveData(*this, dstBuffer_.data(), produced);
    }
    if (used == 0 && static_cast<int>(length) == srcSize_) {
        // A full buffer the codec did not touch is dropped, so it cannot stall the feed.
        ReportError("Error 1024." + line);
        used = length;
    }
    const uint32_t rest = length - used;
    if (used > 0) {
        if (OnSourceUsed) {
            OnSourceUsed(*this, srcBuffer_.data(), used);
        }
        // The unused tail moves to the front; for example, length 1000 with 960 used leaves a fill
        // of 40.
        std::memmove(srcBuffer_.data(), srcBuffer_.data() + used, rest);
    }
    srcFill_ = static_cast<int>(rest);
    // The END pass forces left to 0, so Convert stops after this single pass.
    if (ending) {
        left = 0;
    }
    // Flags are cleared, so START reaches only the first pass and END only Close's pass.
    convertFlags_ = 0;
    return true;
}

// Runs the codec on the header; a failure is reported with the header before
// and after the call.
void TACM::CallConvert(std::string& line) {
    int result;
    try {
        // Exceptions from the codec are caught and turned into an error result, and the pass then
        // goes on with whatever used counts the header holds.
        result = stream_->Convert(
            header_, static_cast<uint32_t>(convertFlags_) + msacm::ACM_STREAMCONVERTF_BLOCKALIGN);
    } catch (const std::exception& error) {
        ReportError(error.what());
        result = kExceptionResult;
    } catch (...) {
        ReportError("Unknown exception in the codec");
        result = kExceptionResult;
    }
    if (result != msacm::MMSYSERR_NOERROR) {
        ReportError("Error 512." + line);
        // line now holds the header after the call, so the pass's later "Error 1024" report shows
        // that state.
        line = HeaderLine("hdr2: ");
        ReportError(line);
    }
}

std::string TACM::HeaderLine(const char* prefix) const {
    return prefix + std::to_string(header_.cbSrcLength) + "(" + std::to_string(srcSize_) +
           "), Dst " + std::to_string(header_.cbDstLengthUsed) + " (" + std::to_string(dstSize_) +
           "), Shift=" + std::to_string(srcFill_);
}

void TACM::ReportError(const std::string& text) {
    if (OnError) {
        OnError(*this, text);
    }
}

// If a stream is active, one END pass flushes the buffered bytes; then the header is unprepared
// and the destination buffer and stream are released. The source buffer is kept. OnStop fires even
// when nothing was open.
void TACM::Close() {
    if (active_) {
        convertFlags_ = msacm::ACM_STREAMCONVERTF_END;
        Convert(nullptr, 0);
    }
    active_ = false;
    try {
        if (stream_) {
            stream_->UnprepareHeader(header_);
        }
        dstBuffer_.clear();
        dstBuffer_.shrink_to_fit();
        dstSize_ = 0;
        header_ = {};
        stream_.reset();
    } catch (...) {  // clean-up always finishes
    }
    if (OnStop) {
        OnStop(*this);
    }
}

}  // namespace brivanta::audio
