#pragma once

// Speech-model files on disk, below the data root:
//
//   models/                      all models
//   models/{id}/                 one directory per model id
//   models/{id}/{file}           a complete, verified model file
//   models/{id}/.install.lock    the lock that keeps two installs of one model apart
//   models/{id}/{file}.resume-{sha256}        a download in progress, or the bytes an
//                                             interrupted one received, which the next attempt
//                                             for the same manifest entry resumes from
//   models/{id}/{stem}.part-{pid}-{n}         a download in progress in older versions
//   models/{id}/{stem}.replaced-{pid}[-{n}]   a copy left by an interrupted replacement
//
// A file exists under its final name only complete and verified against the manifest. Symbolic
// links are refused everywhere, and every model file, lock file and leftover must be a regular
// file: something else planted in the data root (a FIFO, a device) fails at once instead of
// blocking the worker.
//
// Thread contract: the functions block on file I/O and run on the preparing thread; they may run
// on several threads at once (the lock file serialises installs of one model across threads and
// processes). Long work checks the cancel signal between steps and between 128 KiB reads.

#include "core/cancel_signal.h"
#include "core/model_catalogue.h"
#include "core/result.h"
#include "core/safe_file.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillsong {

enum class ModelPrepareErrorKind : std::uint8_t {
    Cancelled = 0,
    // Time-outs and retries used up without progress; a later attempt may succeed.
    NoProgress = 1,
    Fatal = 2,
    // This build cannot install the model at all (its manifest lacks a digest); retrying cannot
    // help.
    Unavailable = 3,
    // The model server could not be reached (no name resolution, no connection): the machine is
    // probably offline; a later attempt may succeed.
    Unreachable = 4,
};

class ModelPrepareError {
public:
    static ModelPrepareError cancelled() { return {ModelPrepareErrorKind::Cancelled, {}}; }
    static ModelPrepareError no_progress(std::string message) {
        return {ModelPrepareErrorKind::NoProgress, std::move(message)};
    }
    static ModelPrepareError fatal(std::string message) {
        return {ModelPrepareErrorKind::Fatal, std::move(message)};
    }
    static ModelPrepareError unavailable(std::string message) {
        return {ModelPrepareErrorKind::Unavailable, std::move(message)};
    }
    static ModelPrepareError unreachable(std::string message) {
        return {ModelPrepareErrorKind::Unreachable, std::move(message)};
    }

    ModelPrepareErrorKind kind() const { return m_kind; }
    // The message, or "model preparation cancelled".
    std::string message() const;
    // What the user is told: a sentence saying what to do for an unreachable server or a model
    // this build cannot install, the message otherwise (which the log always gets).
    std::string user_text() const;

private:
    ModelPrepareError(ModelPrepareErrorKind kind, std::string message)
        : m_kind(kind), m_message(std::move(message)) {}

    ModelPrepareErrorKind m_kind;
    std::string m_message;
};

template <class T> using ModelResult = Result<T, ModelPrepareError>;

enum class ModelFileState : std::uint8_t {
    Missing,
    // Present, but its size or digest differs from the manifest.
    Mismatch,
    Valid,
};

inline constexpr std::size_t model_io_chunk = 128 * 1024;
inline constexpr std::chrono::seconds model_lock_deadline{1800};

// The directory of one model below data_root, created (with "models" and any missing parents)
// when needed. The id must be one plain path component.
Result<std::filesystem::path, std::string> model_directory(const std::filesystem::path &data_root,
                                                           std::string_view model_id);

// Takes the model directory's ".install.lock", waiting in slices of at most 50 ms until the
// deadline (kind NoProgress "timed out waiting for model directory lock {}"); raising the signal
// ends the wait at once with Cancelled.
ModelResult<LockFileGuard>
lock_model_directory(const std::filesystem::path &model_dir, const CancelSignal &cancel,
                     std::chrono::milliseconds deadline = model_lock_deadline);

// Checks one file against its manifest entry: a wrong size is a Mismatch without reading; the
// digest is computed in 128 KiB reads.
ModelResult<ModelFileState> hash_model_file(const std::filesystem::path &path,
                                            const Artifact &artifact, const CancelSignal &cancel);

// Checks the destination and clears what interrupted installs left beside it: partial downloads
// are removed, except the resumable part file of this very manifest entry while the destination
// is not valid; a valid replaced copy is published when the destination is not valid. True when
// the destination is valid afterwards, false when it must be downloaded.
ModelResult<bool> scan_model_directory(const std::filesystem::path &destination,
                                       const Artifact &artifact, const CancelSignal &cancel);

// Unavailable "this build cannot install model {id}: the checksum of {file} is not known" when
// the manifest leaves the digest of models/{id}/{file} unknown: such a file could never pass its
// check, so it is refused before any request.
ModelResult<void> check_digest_known(const std::filesystem::path &destination,
                                     const Artifact &artifact);

// Removes one leftover regular file; a missing path is fine, anything else is refused.
ModelResult<void> remove_install_residue(const std::filesystem::path &path);

// Moves a verified part file over the destination, flushes the directory and verifies the
// destination again. Cancelled when the signal was raised at any point, though the file may
// then already be published.
ModelResult<void> publish_model_file(const std::filesystem::path &part,
                                     const std::filesystem::path &destination,
                                     const Artifact &artifact, const CancelSignal &cancel);

// The destination with its last extension replaced by suffix ("encoder.onnx" with
// "part-4242-7" gives "encoder.part-4242-7").
std::filesystem::path install_residue_path(const std::filesystem::path &destination,
                                           std::string_view suffix);

// The part file that downloads of the artifact to destination write and resume:
// "{file}.resume-{sha256}" beside it, so that bytes received for another manifest entry are
// never taken for this one's.
std::filesystem::path resumable_part_path(const std::filesystem::path &destination,
                                          const Artifact &artifact);

// Whether name is a partial download (of an older version, or resumable) or a replaced copy of
// the destination named destination_name.
enum class ResidueKind : std::uint8_t { None, Part, Resumable, Replaced };
ResidueKind classify_install_residue(std::string_view destination_name, std::string_view name);

} // namespace quillsong

template <> struct fmt::formatter<quillsong::ModelPrepareError> : fmt::formatter<std::string> {
    auto format(const quillsong::ModelPrepareError &error, fmt::format_context &ctx) const {
        return fmt::formatter<std::string>::format(error.message(), ctx);
    }
};
