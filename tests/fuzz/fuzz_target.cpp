// One libFuzzer target: the reader named by ZEPHRA_FUZZ_READER, fed every
// input. An exception that leaves the reader's entry is reported and ends
// the run as a crash, as it would end the program's thread.

#include "readers.h"
#if ZEPHRA_FUZZ_UI
#include "ui_readers.h"
#endif

#include <QGuiApplication>
#include <QtGlobal>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

const zephra::fuzz::Reader* reader = nullptr;
std::string* private_home = nullptr;

// The run's HOME goes with it (after a crash it stays, beside the report).
void remove_private_home() {
    std::error_code ec;
    if (private_home) std::filesystem::remove_all(*private_home, ec);
}

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // A private HOME, so the data folder of the run is nobody's own.
    std::string home = (std::filesystem::temp_directory_path() / "zephra-fuzz-XXXXXX").string();
    if (!::mkdtemp(home.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    ::setenv("HOME", home.c_str(), 1);
    private_home = new std::string(home);
    std::atexit(remove_private_home);
    ::unsetenv("ZEPHRA_DEV");
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The readers log refusals; at thousands of inputs a second that is
    // only noise.
    qInstallMessageHandler(quiet);
    static QGuiApplication app(*argc, *argv);
    reader = zephra::fuzz::find_reader(ZEPHRA_FUZZ_READER);
#if ZEPHRA_FUZZ_UI
    if (!reader) reader = zephra::fuzz::find_ui_reader(ZEPHRA_FUZZ_READER);
#endif
    if (!reader) {
        std::fprintf(stderr, "no reader named %s\n", ZEPHRA_FUZZ_READER);
        std::abort();
    }
    zephra::fuzz::prepare_readers(home);
#if ZEPHRA_FUZZ_UI
    zephra::fuzz::set_chat_markdown_time_oracle(true);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        reader->feed(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the reader %s let an exception out: %s\n", reader->name, e.what());
        std::abort();
    } catch (...) {
        std::fprintf(stderr, "the reader %s let an exception out that is no std::exception\n", reader->name);
        std::abort();
    }
    return 0;
}
