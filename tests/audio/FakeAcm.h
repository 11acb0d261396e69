/*
 * Implements the codec interface over drivers and formats that the test lists in public fields, so
 * each call answers from that data and records what it was asked. Driver lookups, format
 * enumeration and suggestions all walk the drivers vector in order. StreamOpen takes its results
 * from a queue the test fills, logs every call, and on success returns a FakeStream that shares
 * the layer's FakeStreamState. Because that state is held by shared pointer, the test can script
 * conversions and read the calls, unprepare count and destruction count even after the converter
 * has dropped the stream. openDrivers rises with each successful DriverOpen and falls with each
 * DriverClose.
 */
#pragma once

// A scriptable codec layer for the converter's own rules: drivers and formats
// as a test lists them, and a stream whose conversion the test decides.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/MSACM.h"

namespace brivanta::audio::test {

// One format a driver lists; suggestOk only matters when this format is the non-PCM side that
// FormatSuggest searches for.
struct FakeFormat {
    uint32_t index = 0;
    std::string name;
    common::TWaveFormatEx format;
    bool suggestOk = true;
};

// detailsOk false makes DriverDetails return MMSYSERR_INVALHANDLE, and openOk false makes
// DriverOpen return MMSYSERR_NOTSUPPORTED, as if the driver were unknown or unusable.
struct FakeDriver {
    msacm::DriverId id = 0;
    std::string name;
    std::vector<FakeFormat> formats;
    bool detailsOk = true;
    bool openOk = true;
};

// What a stream's Convert saw.
struct ConvertCall {
    uint32_t flags = 0;
    uint32_t srcLength = 0;
};

// Shared between the fake layer, its streams and the test.
struct FakeStreamState {
    // Appended by every Convert, before the convert function runs, so a scripted failure is still
    // recorded.
    std::vector<ConvertCall> calls;
    // Decides one conversion; the default consumes everything and copies what fits.
    std::function<int(msacm::TStreamHeader&, uint32_t)> convert = [](msacm::TStreamHeader& header,
                                                                     uint32_t) {
        // With 10 source bytes and 6 destination bytes, 6 are copied, yet all 10 are reported as
        // used, so the surplus source is dropped rather than kept for the next call.
        const uint32_t copied = std::min(header.cbSrcLength, header.cbDstLength);
        std::memcpy(header.pbDst, header.pbSrc, copied);
        header.cbSrcLengthUsed = header.cbSrcLength;
        header.cbDstLengthUsed = copied;
        return 0;
    };
    int sizeResult = 0;
    int64_t dstSize = -1;  // -1: as large as the source
    int prepareResult = 0;
    // Counters for the test to read after the stream is gone; destroyed is raised by the stream's
    // destructor.
    int unprepareCalls = 0;
    int destroyed = 0;
};

class FakeStream final : public msacm::IStream {
  public:
    explicit FakeStream(std::shared_ptr<FakeStreamState> state) : state_(std::move(state)) {}
    ~FakeStream() override { ++state_->destroyed; }
    int Size(uint32_t srcBytes, uint32_t& dstBytes) override {
        // dstBytes is written even when sizeResult reports a failure; with dstSize -1 and 4096
        // source bytes it reports 4096.
        dstBytes = state_->dstSize < 0 ? srcBytes : static_cast<uint32_t>(state_->dstSize);
        return state_->sizeResult;
    }
    int PrepareHeader(msacm::TStreamHeader&) override { return state_->prepareResult; }
    int UnprepareHeader(msacm::TStreamHeader&) override {
        ++state_->unprepareCalls;
        return 0;
    }
    int Convert(msacm::TStreamHeader& header, uint32_t flags) override {
        state_->calls.push_back({flags, header.cbSrcLength});
        return state_->convert(header, flags);
    }

  private:
    std::shared_ptr<FakeStreamState> state_;
};

struct StreamOpenCall {
    msacm::DriverId driver = 0;
    common::TWaveFormatEx src;
    common::TWaveFormatEx dst;
};

struct SuggestCall {
    msacm::DriverId driver = 0;
    uint16_t srcTag = 0;
    uint16_t dstTag = 0;
};

class FakeAcm final : public msacm::IAcm {
  public:
    // Reports 20 for every metric asked, with metricsResult as the status.
    int Metrics(uint32_t, uint32_t& value) override {
        value = 20;
        return metricsResult;
    }
    std::vector<msacm::DriverId> EnumDrivers() override {
        std::vector<msacm::DriverId> ids;
        for (const auto& driver : drivers) {
            ids.push_back(driver.id);
        }
        return ids;
    }
    int DriverDetails(msacm::DriverId id, std::string& longName) override {
        const FakeDriver* driver = Find(id);
        if (driver == nullptr || !driver->detailsOk) {
            return msacm::MMSYSERR_INVALHANDLE;
        }
        longName = driver->name;
        return 0;
    }
    int DriverOpen(msacm::DriverId id, msacm::TDriverHandle& handle) override {
        const FakeDriver* driver = Find(id);
        if (driver == nullptr || !driver->openOk) {
            return msacm::MMSYSERR_NOTSUPPORTED;
        }
        handle.id = id;
        ++openDrivers;
        return 0;
    }
    void DriverClose(msacm::TDriverHandle) override { --openDrivers; }
    // Ignores the filter format and flags and reports every format of every driver, drivers first
    // then their formats, always returning 0.
    int FormatEnum(const msacm::FormatBytes&, uint32_t,
                   const std::function<void(const msacm::TFormatDetails&)>& onFormat) override {
        for (const auto& driver : drivers) {
            for (const auto& format : driver.formats) {
                onFormat({driver.id, format.index, format.format.wFormatTag, format.name,
                          msacm::EncodeFormat(format.format)});
            }
        }
        return 0;
    }
    int FormatSuggest(msacm::TDriverHandle driver, const msacm::FormatBytes& src,
                      msacm::FormatBytes& dst, uint32_t) override {
        common::TWaveFormatEx from;
        common::TWaveFormatEx to;
        msacm::DecodeFormat(src, from);
        msacm::DecodeFormat(dst, to);
        suggestCalls.push_back({driver.id, from.wFormatTag, to.wFormatTag});
        // A set pcmSuggestion overrides the destination and returns suggestResult without
        // consulting the driver list.
        if (pcmSuggestion) {
            dst = msacm::EncodeFormat(*pcmSuggestion);
            return suggestResult;
        }
        // Tag 1 marks the PCM side; the other format is the codec one searched for, so PCM to tag
        // 85 looks for the destination and tag 85 to PCM for the source.
        const common::TWaveFormatEx& codec = from.wFormatTag == 1 ? to : from;
        for (const auto& d : drivers) {
            // Driver id 0 searches all drivers, any other id only that driver; the first exactly
            // equal format decides the result.
            if (driver.id != 0 && d.id != driver.id) {
                continue;
            }
            for (const auto& format : d.formats) {
                if (format.format == codec) {
                    return format.suggestOk ? 0 : msacm::ACMERR_NOTPOSSIBLE;
                }
            }
        }
        return msacm::ACMERR_NOTPOSSIBLE;
    }
    int StreamOpen(std::unique_ptr<msacm::IStream>& stream, msacm::TDriverHandle driver,
                   const msacm::FormatBytes& src, const msacm::FormatBytes& dst,
                   uint32_t) override {
        StreamOpenCall call{driver.id, {}, {}};
        msacm::DecodeFormat(src, call.src);
        msacm::DecodeFormat(dst, call.dst);
        openCalls.push_back(call);
        // Results are consumed front first: with openResults {X, 0}, the first open returns X, the
        // second 0, and any later ones 0. The call is logged even when it fails, and stream is
        // only assigned on success.
        const int result = openResults.empty() ? 0 : openResults.front();
        if (!openResults.empty()) {
            openResults.erase(openResults.begin());
        }
        if (result == 0) {
            stream = std::make_unique<FakeStream>(state);
        }
        return result;
    }

    std::vector<FakeDriver> drivers;
    int metricsResult = 0;
    std::vector<int> openResults;  // results of the next StreamOpen calls; then 0
    std::optional<common::TWaveFormatEx> pcmSuggestion;  // what FormatSuggest proposes, if set
    int suggestResult = 0;
    std::vector<StreamOpenCall> openCalls;
    std::vector<SuggestCall> suggestCalls;
    int openDrivers = 0;
    std::shared_ptr<FakeStreamState> state = std::make_shared<FakeStreamState>();

  private:
    // Returns the first driver with the id, or nullptr when none has it; the pointer refers into
    // drivers.
    const FakeDriver* Find(msacm::DriverId id) const {
        for (const auto& driver : drivers) {
            if (driver.id == id) {
                return &driver;
            }
        }
        return nullptr;
    }
};

// A codec format description for tests.
inline common::TWaveFormatEx CodecFormat(uint16_t tag, uint32_t rate, uint16_t channels,
                                         uint32_t avgBytes, uint16_t blockAlign = 1,
                                         uint16_t bits = 0) {
    return common::TWaveFormatEx{tag, channels, rate, avgBytes, blockAlign, bits, 0};
}

}  // namespace brivanta::audio::test
