/*
 * Loads the speech-recognition library at run time and hands out one function table per directory.
 * A request first looks in a process-wide map under a lock; on a miss the loader checks the file,
 * opens it, compares the version and resolves the functions. A table enters the map only after all
 * of that succeeded, so callers never see a partly filled one.
 */
#include "platform/sherpa_onnx.h"

#include "core/sys.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <map>
#include <mutex>

namespace quillsong {

namespace {

// Fn is deduced from the table's slot, so the address takes the signature declared there; dlsym
// matches by name alone, and the declaration has to agree with the library.
template <class Fn> bool resolve(void *library, const char *symbol, Fn &slot) {
    void *address = dlsym(library, symbol);
    if (address == nullptr)
        return false;
    slot = reinterpret_cast<Fn>(address);
    return true;
}

// Reading dlerror also clears it, so call this once, right after the dl call that failed.
std::string dl_error_text() {
    const char *text = dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown error");
}

Result<const SherpaOnnxApi *, std::string> load_from(const std::filesystem::path &directory) {
    const std::filesystem::path path = directory / sherpa_onnx_library;
    std::error_code ec;
    // With ec given, a path that cannot be examined counts as not found instead of throwing.
    if (!std::filesystem::is_regular_file(path, ec))
        return fail(
            fmt::format("The speech-recognition library was not found at {}.", path.string()));
    // Local binding keeps the library's own symbols out of the program's namespace; it is never
    // closed, because handles it gave out may outlive any owner we could name.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW makes an unresolved function of the library or its dependencies fail here, not at a
    // later call.
    if (library == nullptr)
        return fail(fmt::format("The speech-recognition library at {} could not be loaded: {}.",
                                path.string(), dl_error_text()));

    auto api = std::make_unique<SherpaOnnxApi>();
    // The version comes before the other lookups, so a different release is reported as such and
    // not as a missing function.
    if (!resolve(library, "SherpaOnnxGetVersionStr", api->GetVersionStr))
        return fail(
            fmt::format("The library at {} is not the speech-recognition library.", path.string()));
    const char *version = api->GetVersionStr();
    // A null version becomes empty, which fails the comparison and is shown as "unknown".
    const std::string_view found = version != nullptr ? version : "";
    if (found != sherpa_onnx_version)
        return fail(fmt::format(
            "The speech-recognition library at {} is version {}; this build needs version {}.",
            path.string(), found.empty() ? "unknown" : found, sherpa_onnx_version));

    struct Symbol {
        const char *name;
        bool found;
    };
    // Building the array performs every lookup; the loop below then names the first missing
    // function in this order.
    const Symbol symbols[] = {
        {"SherpaOnnxCreateOfflineRecognizer",
         resolve(library, "SherpaOnnxCreateOfflineRecognizer", api->CreateOfflineRecognizer)},
        {"SherpaOnnxDestroyOfflineRecognizer",
         resolve(library, "SherpaOnnxDestroyOfflineRecognizer", api->DestroyOfflineRecognizer)},
        {"SherpaOnnxCreateOfflineStream",
         resolve(library, "SherpaOnnxCreateOfflineStream", api->CreateOfflineStream)},
        {"SherpaOnnxDestroyOfflineStream",
         resolve(library, "SherpaOnnxDestroyOfflineStream", api->DestroyOfflineStream)},
        {"SherpaOnnxAcceptWaveformOffline",
         resolve(library, "SherpaOnnxAcceptWaveformOffline", api->AcceptWaveformOffline)},
        {"SherpaOnnxDecodeOfflineStream",
         resolve(library, "SherpaOnnxDecodeOfflineStream", api->DecodeOfflineStream)},
        {"SherpaOnnxGetOfflineStreamResultAsJson",
         resolve(library, "SherpaOnnxGetOfflineStreamResultAsJson",
                 api->GetOfflineStreamResultAsJson)},
        {"SherpaOnnxDestroyOfflineStreamResultJson",
         resolve(library, "SherpaOnnxDestroyOfflineStreamResultJson",
                 api->DestroyOfflineStreamResultJson)},
        {"SherpaOnnxCreateOfflinePunctuation",
         resolve(library, "SherpaOnnxCreateOfflinePunctuation", api->CreateOfflinePunctuation)},
        {"SherpaOnnxDestroyOfflinePunctuation",
         resolve(library, "SherpaOnnxDestroyOfflinePunctuation", api->DestroyOfflinePunctuation)},
        {"SherpaOfflinePunctuationAddPunct",
         resolve(library, "SherpaOfflinePunctuationAddPunct", api->OfflinePunctuationAddPunct)},
        {"SherpaOfflinePunctuationFreeText",
         resolve(library, "SherpaOfflinePunctuationFreeText", api->OfflinePunctuationFreeText)},
    };
    for (const Symbol &symbol : symbols) {
        if (!symbol.found)
            return fail(fmt::format("The speech-recognition library at {} lacks the function {}.",
                                    path.string(), symbol.name));
    }
    // Only a complete table leaves the unique_ptr; every earlier return frees it.
    return api.release();
}

} // namespace

std::filesystem::path default_sherpa_onnx_dir() {
    // For example, /opt/app/bin/program gives /opt/app/lib/sherpa-onnx. The ".." is removed as
    // text, without following links.
    return (sys::executable_path().parent_path() / ".." / "lib" / "sherpa-onnx").lexically_normal();
}

Result<const SherpaOnnxApi *, std::string>
load_sherpa_onnx(const std::filesystem::path &directory) {
    // Loaded tables live for the whole process, like the library itself, so the map is never
    // destroyed: handles may still be released by other static destructors at exit.
    static std::mutex mutex;
    static auto *loaded = new std::map<std::filesystem::path, const SherpaOnnxApi *>;
    // Held during the load too, so a second thread asking for the same directory waits and then
    // finds the entry.
    std::lock_guard lock(mutex);
    // The key is the path as given: two spellings of one directory get separate tables.
    if (auto it = loaded->find(directory); it != loaded->end())
        return it->second;
    auto api = load_from(directory);
    if (api.has_value())
        loaded->emplace(directory, *api);
    return api;
}

} // namespace quillsong
