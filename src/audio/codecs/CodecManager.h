#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/MSACM.h"
#include "audio/codecs/CodecDrivers.h"

namespace brivanta::audio::codecs {

// Whether the libavcodec build has the encoder (encode true) or the decoder
// of that name.
using CodecPresence = std::function<bool(const std::string& name, bool encode)>;
bool LibavcodecHas(const std::string& name, bool encode);

// The codec layer on libavcodec: the drivers of AllDrivers(), identified by
// their position plus one. A format is enumerated when the build can encode or
// decode it, and converts only in a direction whose codec the build has, so an
// encoder catalogue lists what can be encoded and a decoder catalogue what can
// be decoded. Holds no state of its own, so one instance may be shared by
// converters on different threads.
class TCodecManager final : public msacm::IAcm {
  public:
    explicit TCodecManager(CodecPresence present = LibavcodecHas);

    int Metrics(uint32_t metric, uint32_t& value) override;
    std::vector<msacm::DriverId> EnumDrivers() override;
    int DriverDetails(msacm::DriverId id, std::string& longName) override;
    int DriverOpen(msacm::DriverId id, msacm::TDriverHandle& handle) override;
    void DriverClose(msacm::TDriverHandle handle) override;
    int FormatEnum(const msacm::FormatBytes& pcm, uint32_t flags,
                   const std::function<void(const msacm::TFormatDetails&)>& onFormat) override;
    int FormatSuggest(msacm::TDriverHandle driver, const msacm::FormatBytes& src,
                      msacm::FormatBytes& dst, uint32_t flags) override;
    int StreamOpen(std::unique_ptr<msacm::IStream>& stream, msacm::TDriverHandle driver,
                   const msacm::FormatBytes& src, const msacm::FormatBytes& dst,
                   uint32_t flags) override;

  private:
    const TCodecDriver* Driver(msacm::DriverId id) const;
    bool Converts(const TDriverFormat& format, bool encode) const;
    // The format of driver (or of any driver, id 0) that description names
    // (equal tag, channels, rate, bits per sample and byte rate) and that
    // converts in that direction.
    std::optional<TDriverFormat> Find(msacm::DriverId driver,
                                      const common::TWaveFormatEx& description, bool encode) const;

    const CodecPresence present_;
};

}  // namespace brivanta::audio::codecs
