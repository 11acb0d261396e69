// Runs a fuzz target over its seed inputs and the files (or every file of the
// folders) named on the command line, where libFuzzer is not available, so
// every target is built and replays its committed corpus in the ordinary test
// run. Every cut of each input runs too, as a stream that ends early.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    std::vector<std::string> inputs = {
        "",
        "[Setting]\nPort=70000\nBuffer=1,5\nFile1=a\n",
        std::string("BRIV\x01\x00\x00\x00\xff\xff\x12\x00", 12),
        std::string(64, '\xff'),
        std::string("\x05\x00\x01\x00\x00", 5),
    };
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
                files.push_back(entry.path());
            }
        } else {
            files.emplace_back(argv[i]);
        }
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            return 1;  // a missing corpus is a broken test, not an empty one
        }
        inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (const std::string& input : inputs) {
        for (size_t cut = 0; cut <= input.size(); ++cut) {
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), cut);
        }
    }
    return 0;
}
