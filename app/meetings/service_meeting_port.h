#pragma once

// The page's meetings port over the meeting service: each page request becomes a service
// request (or a refusal the page shows), and the pump reads the published page object from the
// handle.
//
// Thread contract: main thread only, like every page port. Nothing here waits for the service.

#include "app/app_shared.h"
#include "app/meetings/meeting_page.h"
#include "app/meetings/meeting_service_handle.h"
#include "app/webui/page_ports.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillsong::meetings {

struct ExportDialogRequest {
    std::string title;
    std::string default_name;
    std::string filter_name;
    std::string extension;
    bool operator==(const ExportDialogRequest &) const = default;
};

inline constexpr std::string_view export_dialog_open_text = "An export dialog is already open.";

// The native dialog that chooses where an export goes. done is called later on the main thread
// with the chosen path, or nothing when the user cancelled. One dialog at a time: while one is
// open, pick brings it to the front, drops done and returns false.
class ExportTargetPicker {
public:
    virtual ~ExportTargetPicker() = default;
    [[nodiscard]] virtual bool
    pick(const ExportDialogRequest &request,
         std::move_only_function<void(std::optional<std::filesystem::path>)> done) = 0;
};

class ServiceMeetingPort final : public webui::MeetingPort {
public:
    ServiceMeetingPort(std::shared_ptr<MeetingServiceHandle> handle, AppShared &shared,
                       ExportTargetPicker &export_picker)
        : m_handle(std::move(handle)), m_shared(shared), m_export_picker(export_picker) {}

    QResult<void> start_live(const webui::LiveMeetingStart &start) override;
    QResult<void> stop() override;
    QResult<void> import_file(const std::filesystem::path &path, std::string title,
                              std::string language) override;
    QResult<void> select(std::string_view id) override;
    QResult<void> remove(std::string_view id) override;
    QResult<void> search(std::string query) override;
    QResult<void> page_request(std::string_view type, const nlohmann::json &message) override;

    bool active() const override;
    bool transcribing() const override;
    std::uint64_t version() const override { return m_handle->generation(); }
    nlohmann::json page_object() const override { return m_handle->page_object(); }

private:
    QResult<void> bookmark(const nlohmann::json &message);
    QResult<void> export_meeting(const nlohmann::json &message);

    std::shared_ptr<MeetingServiceHandle> m_handle;
    AppShared &m_shared;
    ExportTargetPicker &m_export_picker;
};

} // namespace quillsong::meetings
