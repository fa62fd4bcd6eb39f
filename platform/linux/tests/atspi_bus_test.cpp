#include "platform/linux/atspi/atspi_bus.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>

namespace quillsong {
namespace {

using namespace std::chrono_literals;

// A bus that takes the connection and never answers its greeting must hold no caller: the one
// that opens gets no connection after its deadline, and one that comes while the opening is
// still under way gets none at once.
TEST(AtspiBusOpening, ABusThatNeverAnswersHoldsNoCaller) {
    testing::TempDir dir;
    const std::string socket_path = (dir.path() / "silent-bus").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);

    const char *saved = std::getenv("AT_SPI_BUS_ADDRESS");
    const std::optional<std::string> kept =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("AT_SPI_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);

    atspi::AtspiBus bus;
    auto first = std::async(std::launch::async, [&bus] { return bus.connection() == nullptr; });
    const auto first_status = first.wait_for(30s);
    auto second = std::async(std::launch::async, [&bus] { return bus.connection() == nullptr; });
    const auto second_status = second.wait_for(30s);

    // Closing the socket ends the greeting that was never answered, so nothing stays waiting.
    ::close(listener);
    if (kept)
        ::setenv("AT_SPI_BUS_ADDRESS", kept->c_str(), 1);
    else
        ::unsetenv("AT_SPI_BUS_ADDRESS");

    ASSERT_EQ(first_status, std::future_status::ready);
    EXPECT_TRUE(first.get());
    ASSERT_EQ(second_status, std::future_status::ready);
    EXPECT_TRUE(second.get());
}

} // namespace
} // namespace quillsong
