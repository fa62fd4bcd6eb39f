/*
 * Verifies and fetches one speech model's files under a directory lock, then builds the recogniser
 * and an ordered list of cleaners from them. prepare_model drives the work: it resolves the
 * catalogue entry, lets install_model_files bring the directory to a verified state, runs a
 * builder, and for one model id installs a punctuation file in the same manner. The install
 * helpers turn download callbacks into report_model_progress calls, which write shared state under
 * the runtime-state lock. Failures travel up through TRY as ModelPrepareError values, and the
 * cancel signal is read between steps.
 */
#include "app/models/models.h"

#include "core/log.h"
#include "core/utf8.h"
#include "platform/asr.h"
#include "platform/cleaner.h"
#include "platform/sherpa_onnx.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace fs = std::filesystem;

namespace quillsong {

namespace {

constexpr std::string_view log_target = "quillsong_app::models";
constexpr std::string_view paraformer_id = "paraformer-zh";

// Used with TRY at step boundaries: a raised signal becomes an error that makes the caller return
// at once, and its locals, lock guards among them, are destroyed on the way out.
ModelResult<void> check(const CancelSignal &cancel) {
    if (cancel.is_cancelled())
        return fail(ModelPrepareError::cancelled());
    return {};
}

// Rebuilds an error of the given kind around new text. Cancelled takes no message, so text passed
// with it is dropped.
ModelPrepareError with_kind(ModelPrepareErrorKind kind, std::string message) {
    switch (kind) {
    case ModelPrepareErrorKind::Cancelled:
        return ModelPrepareError::cancelled();
    case ModelPrepareErrorKind::NoProgress:
        return ModelPrepareError::no_progress(std::move(message));
    case ModelPrepareErrorKind::Fatal:
        return ModelPrepareError::fatal(std::move(message));
    case ModelPrepareErrorKind::Unavailable:
        return ModelPrepareError::unavailable(std::move(message));
    case ModelPrepareErrorKind::Unreachable:
        return ModelPrepareError::unreachable(std::move(message));
    }
    // Reached only with a value that is none of the enumerators. As the switch has no default
    // label, compilers can warn when a new kind lacks its case.
    return ModelPrepareError::fatal(std::move(message));
}

// A failed download keeps its kind under a message that names the file; a cancellation stays a
// cancellation.
ModelPrepareError download_failure(const ModelPrepareError &error, std::string message) {
    if (error.kind() == ModelPrepareErrorKind::Cancelled)
        return error;
    // The kind must survive the new wording: a NoProgress that became Fatal here would hide from
    // the caller that a later retry may succeed.
    return with_kind(error.kind(), std::move(message));
}

// A sum that passes 64 bits sticks at the maximum instead of wrapping to a small number:
// UINT64_MAX - 1 plus 5 gives UINT64_MAX, not 3.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

Result<Artifact, std::string> artifact_for(const ModelSources &sources, std::string_view model_id,
                                           std::string_view file_name) {
    // A manifest given in the sources replaces the built-in one completely: its answer is returned
    // as it is, with no second lookup in the other.
    if (sources.manifest != nullptr)
        return sources.manifest->entry(model_id, file_name);
    return manifest_entry(model_id, file_name);
}

// The display name up to its first " · " ("Parakeet TDT v3 · EN + European" -> "Parakeet TDT
// v3"), short enough for a progress line.
std::string_view progress_label(std::string_view display_name) {
    // The result is a view into display_name, so it is valid only as long as that text. The cut
    // falls before the separator's leading space, and a name without the separator is used whole.
    const std::size_t cut = display_name.find(" · ");
    return cut == std::string_view::npos ? display_name : display_name.substr(0, cut);
}

// Looks at the entry itself and not at what a link points to, so a dangling link counts as
// existing. If the status cannot be read, the answer is false.
bool entry_exists(const fs::path &path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found && !error;
}

// The library's own builders, for sources that bring none.
ModelSources::RecognizerBuilder library_recognizer(const fs::path &library_dir) {
    // The directory is captured by value because the returned function may outlive the reference
    // passed in. Loading happens when the builder runs, so a library that cannot be loaded shows
    // up only then.
    return
        [library_dir](const ModelEntry &entry, const fs::path &model_dir, std::string_view language,
                      std::uint32_t threads) -> Result<std::unique_ptr<Asr>, std::string> {
            auto api = load_sherpa_onnx(library_dir);
            if (!api.has_value())
                return fail(std::move(api).error());
            return build_recognizer(**api, entry, model_dir, language, threads);
        };
}

ModelSources::PunctuatorBuilder library_punctuator(const fs::path &library_dir) {
    return [library_dir](const fs::path &model) -> QResult<std::unique_ptr<TextCleaner>> {
        auto api = load_sherpa_onnx(library_dir);
        // The loader reports plain text, which is wrapped here to fit QResult; an error from open
        // is passed on unchanged.
        if (!api.has_value())
            return fail(QuillsongError::asr(std::move(api).error()));
        auto punctuator = SherpaPunctuator::open(**api, model);
        if (!punctuator.has_value())
            return fail(std::move(punctuator).error());
        return std::unique_ptr<TextCleaner>(std::move(*punctuator));
    };
}

// Makes sure every file of the entry is in its directory and verified, downloading the rest.
// Holds the directory's lock only for this.
ModelResult<void> install_model_files(const ModelEntry &entry, const fs::path &model_dir,
                                      const CancelSignal &cancel, AppShared &shared,
                                      std::uint64_t generation, const ModelSources &sources) {
    TRY(check(cancel));
    // A file whose digest this build does not know could never be verified: refuse the model
    // before any file of it is fetched.
    for (const ModelFile &file : entry.files) {
        auto artifact = artifact_for(sources, entry.id, file.name);
        if (!artifact.has_value())
            return fail(ModelPrepareError::unavailable(
                fmt::format("this build cannot install model {}: {}", entry.id, artifact.error())));
        TRY(check_digest_known(model_dir / file.name, *artifact));
    }
    // Taken after the digest pass, so a refused model does not wait for the lock. The guard lives
    // to the end of the function and covers scan, download and rescan as one unit against other
    // holders of this lock.
    LockFileGuard lock = TRY(lock_model_directory(model_dir, cancel));
    // The wait for the lock may have been long, so the signal is read again before any file is
    // scanned.
    TRY(check(cancel));

    struct Pending {
        // Views the name held by the catalogue entry, which outlives this list.
        std::string_view name;
        Artifact artifact;
    };
    std::vector<Pending> downloads;
    // total covers the whole model and done the part already verified. With files of 600, 30 and
    // 10 MB of which the 30 MB one is on disk, progress starts from 30 of 640 MB.
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    for (const ModelFile &file : entry.files) {
        TRY(check(cancel));
        auto artifact = artifact_for(sources, entry.id, file.name);
        // The same lookup succeeded in the first pass, so a failure now is unexpected and is
        // reported as Fatal, not Unavailable.
        if (!artifact.has_value())
            return fail(ModelPrepareError::fatal(std::move(artifact).error()));
        total = saturating_add(total, artifact->size);
        const fs::path destination = model_dir / file.name;
        // True means the file on disk matches its artifact: its size counts as done and no request
        // is made for it.
        if (TRY(scan_model_directory(destination, *artifact, cancel))) {
            done = saturating_add(done, artifact->size);
            continue;
        }
        // An absent file is normal on a first run; the warning is kept for one that is there but
        // did not pass.
        if (entry_exists(destination))
            log::warn(log_target, "cached model file failed integrity check: {}",
                      destination.string());
        downloads.push_back({file.name, std::move(*artifact)});
    }

    const std::string_view label = progress_label(entry.display_name);
    for (const Pending &file : downloads) {
        TRY(check(cancel));
        const std::string url = model_file_url(sources.base_url, entry.id, file.name);
        log::info(log_target, "downloading {} from {}", file.name, url);
        // The callback reports bytes of the current file only, so it needs the sum from before
        // this file: 30 MB done before plus 300 MB so far shows as 330 MB.
        const std::uint64_t done_before = done;
        const auto progress = [&](std::uint64_t so_far, std::optional<std::uint64_t>) {
            const std::uint64_t sum = saturating_add(done_before, so_far);
            // If a transfer delivers more than the manifest states, the total grows with it, so
            // the amount done cannot exceed the total shown.
            report_model_progress(shared, generation, label, sum, std::max(total, sum));
        };
        const fs::path destination = model_dir / file.name;
        auto downloaded =
            download_model_file(sources.policy, url, destination, file.artifact, cancel, progress);
        if (!downloaded.has_value())
            return fail(
                download_failure(downloaded.error(), fmt::format("download {}: {}", file.name,
                                                                 downloaded.error().message())));
        TRY(check(cancel));
        // Checks the published file at its final path, where the recogniser will open it, while
        // the lock is still held.
        if (!TRY(scan_model_directory(destination, file.artifact, cancel)))
            return fail(ModelPrepareError::fatal(fmt::format(
                "downloaded model file did not survive verification: {}", destination.string())));
        // Adds the manifest's size, not the bytes received, so done equals total once the last
        // file is in.
        done = saturating_add(done, file.artifact.size);
    }
    TRY(check(cancel));
    return {};
}

// The punctuation model's file, verified and downloaded when needed, under its own lock.
ModelResult<fs::path> install_punctuation_model(const fs::path &data_root,
                                                const CancelSignal &cancel, AppShared &shared,
                                                std::uint64_t generation,
                                                const ModelSources &sources) {
    TRY(check(cancel));
    auto directory = model_directory(data_root, punct_model_id);
    if (!directory.has_value())
        return fail(ModelPrepareError::fatal(std::move(directory).error()));
    const fs::path file = *directory / punct_model_file.name;
    auto artifact = artifact_for(sources, punct_model_id, punct_model_file.name);
    if (!artifact.has_value())
        return fail(ModelPrepareError::fatal(std::move(artifact).error()));
    TRY(check_digest_known(file, *artifact));
    // The lock of the recogniser's directory was released when install_model_files returned, so
    // this call does not hold two model locks at once.
    LockFileGuard lock = TRY(lock_model_directory(*directory, cancel));
    TRY(check(cancel));
    // A verified file ends the work here, without any request.
    if (TRY(scan_model_directory(file, *artifact, cancel)))
        return file;

    TRY(check(cancel));
    log::info(log_target, "downloading punctuation model");
    const std::uint64_t manifest_size = artifact->size;
    const auto progress = [&](std::uint64_t so_far, std::optional<std::uint64_t> reported) {
        // The size reported by the download is preferred, and the manifest's size stands in when
        // there is none. The larger of it and so_far becomes the total, so 50 bytes against an
        // expected 40 shows as 50 of 50.
        const std::uint64_t expected = reported.value_or(manifest_size);
        report_model_progress(shared, generation, "Punctuation model", so_far,
                              std::max(so_far, expected));
    };
    const std::string url = model_file_url(sources.base_url, punct_model_id, punct_model_file.name);
    auto downloaded = download_model_file(sources.policy, url, file, *artifact, cancel, progress);
    if (!downloaded.has_value())
        return fail(
            download_failure(downloaded.error(), fmt::format("punctuation download failed: {}",
                                                             downloaded.error().message())));
    TRY(check(cancel));
    if (!TRY(scan_model_directory(file, *artifact, cancel)))
        return fail(ModelPrepareError::fatal(
            fmt::format("punctuation model did not survive verification: {}", file.string())));
    TRY(check(cancel));
    return file;
}

} // namespace

ModelResult<PreparedModel> prepare_model(const Config &config, const fs::path &data_root,
                                         std::uint32_t threads, const CancelSignal &cancel,
                                         AppShared &shared, std::uint64_t generation,
                                         const ModelSources &sources) {
    TRY(check(cancel));
    // An empty model setting is allowed and leaves the choice to resolve_model_id. A non-empty id
    // outside the catalogue is refused here, so that it gets its own message and not the one about
    // the language.
    if (!config.model.empty() && find_catalogue_entry(config.model) == nullptr)
        return fail(ModelPrepareError::fatal(
            fmt::format("unknown model id {}", utf8::debug_quoted(config.model))));
    const auto resolved = resolve_model_id(config.model, config.language);
    if (!resolved)
        return fail(ModelPrepareError::fatal("no language chosen yet"));
    // Dereferenced without a test: this relies on resolve_model_id returning only ids that the
    // catalogue holds.
    const ModelEntry &entry = *find_catalogue_entry(*resolved);

    TRY(check(cancel));
    auto model_dir = model_directory(data_root, entry.id);
    if (!model_dir.has_value())
        return fail(ModelPrepareError::fatal(std::move(model_dir).error()));
    // Must come before the build, which reads these files. The directory lock is already released
    // when this returns.
    TRY(install_model_files(entry, *model_dir, cancel, shared, generation, sources));

    TRY(check(cancel));
    const auto build = sources.build_recognizer ? sources.build_recognizer
                                                : library_recognizer(sources.library_dir);
    // The builder gets no cancel signal, so one raised while it runs takes effect only at the
    // check after it; the finished recogniser is then dropped.
    auto asr = build(entry, *model_dir, config.language, threads);
    if (!asr.has_value())
        return fail(ModelPrepareError::fatal(std::move(asr).error()));
    TRY(check(cancel));

    std::optional<fs::path> punctuation;
    // Only this model id gets a punctuation file and the cleaner built from it; for others the
    // optional stays empty.
    if (*resolved == paraformer_id)
        punctuation =
            TRY(install_punctuation_model(data_root, cancel, shared, generation, sources));

    // The order of the push_back calls is the order in which cleaners are applied: acronyms first,
    // then punctuation if present, then the normaliser, and Japanese spacing last.
    PreparedModel prepared;
    prepared.asr = std::move(*asr);
    prepared.display_name = std::string(entry.display_name);
    prepared.cleaners.push_back(std::make_unique<AcronymCollapser>());
    if (punctuation) {
        const auto build_punctuator = sources.build_punctuator
                                          ? sources.build_punctuator
                                          : library_punctuator(sources.library_dir);
        auto punctuator = build_punctuator(*punctuation);
        if (!punctuator.has_value())
            return fail(ModelPrepareError::fatal(
                fmt::format("load punctuation model: {}", punctuator.error().display())));
        prepared.cleaners.push_back(std::move(*punctuator));
    }
    prepared.cleaners.push_back(std::make_unique<Normalizer>());
    // With language "ja" this passes the same arguments as the call above, so it tests the model
    // really in use, whether or not the settings name it. An empty optional would compare unequal.
    if (config.language == "ja" && resolve_model_id(config.model, "ja") == "sensevoice")
        prepared.cleaners.push_back(std::make_unique<JapaneseSpaceCollapser>());
    // Last chance to cancel: returning here destroys the recogniser and cleaners just built, while
    // the installed files stay on disk.
    TRY(check(cancel));
    return prepared;
}

void report_model_progress(AppShared &shared, std::uint64_t generation, std::string_view label,
                           std::uint64_t done, std::uint64_t total) {
    shared.runtime.with_lock([&](const RuntimeState &runtime) {
        // Tested under the runtime-state lock that stays held for the writes below. A late report
        // from an older preparation is therefore dropped and cannot overwrite what belongs to
        // newer settings.
        if (runtime.config_generation != generation || shared.quit.load(std::memory_order_acquire))
            return;
        // done is clamped to total, and a total of zero is divided as one, giving 0%. 330 of 640
        // MB is 51.56, shown as 52% in the text and kept unrounded in the record.
        const double percent = static_cast<double>(std::min(done, total)) /
                               static_cast<double>(std::max<std::uint64_t>(total, 1)) * 100.0;
        const double megabytes_done = static_cast<double>(done) / 1'000'000.0;
        const double megabytes_total = static_cast<double>(total) / 1'000'000.0;
        std::string status = fmt::format("Downloading {} … {:.0f}%  ({:.0f} / {:.0f} MB)", label,
                                         percent, megabytes_done, megabytes_total);
        // Each slot's lock is released before the next is taken. The text was formatted
        // beforehand, so this lock covers just the move.
        shared.status.with_lock([&](std::string &slot) { slot = std::move(status); });
        shared.model_download.with_lock([&](std::optional<DownloadProgress> &slot) {
            slot = DownloadProgress{std::string(label), percent, megabytes_done, megabytes_total};
        });
        wake_ui(shared);
    });
}

} // namespace quillsong
