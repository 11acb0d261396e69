// Fuzz target: any bytes as a settings file, read as both programs read theirs
// at start and on a reload, and edited as a save does.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "client/settings/ClientSetting.h"
#include "common/ProfileFile.h"
#include "common/ProfileSettings.h"
#include "server/settings/ServerSetting.h"

namespace {

// A file in a folder of this process's own, rewritten for every input.
const std::string& SettingsPath() {
    static const std::string path = [] {
        char folder[] = "/tmp/brivanta-fuzz-XXXXXX";
        return std::string(mkdtemp(folder) ? folder : "/tmp") + "/settings.ini";
    }();
    return path;
}

void ReadAsBothPrograms(const uint8_t* data, size_t size) {
    using namespace brivanta;
    std::ofstream(SettingsPath(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    for (const auto purpose : {common::TSettingsPurpose::Start, common::TSettingsPurpose::Reload}) {
        server::TSetting serverSettings;
        bool author = false;
        (void)server::ReadSettings(SettingsPath(), serverSettings, author, purpose);
        client::TSetting clientSettings;
        (void)client::ReadSettings(SettingsPath(), clientSettings, purpose);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace brivanta;
    common::TProfileFile file;
    file.Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    common::TSettingsReader read(file);
    std::string text;
    int32_t number = 0;
    uint16_t port = 0;
    double fraction = 0;
    std::vector<std::string> list;
    read.Text("Setting", "Name", "", 128, text);
    read.Integer<int32_t>("setting", "Bitrate", 44100, number);
    read.Integer<uint16_t>("Setting", "Port", 2102, port);
    read.Number("Setting", "Buffer", 1.0, fraction);
    read.Password("Setting", "Password", text);
    read.NumberedList("Plugins", "File", list);
    file.WriteString("Setting", "Name", "x");
    file.EraseSection("Plugins");
    (void)file.Text();
    ReadAsBothPrograms(data, size);
    return 0;
}
