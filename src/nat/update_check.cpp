#include "nat/update_check.h"

#include "common/build_config.h"
#include "common/socket.h"
#include "common/threads.h"
#include "quorbel_protocol.h"

namespace quorbel {

VersionCheckStatus check_latest_version(std::string_view server_addr,
                                        const SignalingTimings& timings) {
  const auto server = SocketAddr::parse(server_addr);
  if (!server) return version_check::Failed{};
  auto stream = TcpStream::connect(*server, timings.update_connect_timeout);
  if (!stream) return version_check::Failed{};
  (void)stream->set_read_timeout(timings.update_read_timeout);
  // Every connection is greeted with the newest version; nothing needs sending.
  auto greeting = read_msg(*stream);
  if (!greeting) return version_check::Failed{};
  const auto* latest = std::get_if<proto::LatestVersion>(&*greeting);
  if (!latest) return version_check::Failed{};
  // Any other text is news, an older one too: versions are not ordered here.
  if (latest->version == kProgramVersion) return version_check::UpToDate{};
  return version_check::UpdateAvailable{latest->version};
}

void run_update_check(const SharedSlot<VersionCheckStatus>& status,
                      const SignalingTimings& timings) {
  status->set(check_latest_version(kDefaultServer, timings));
}

void start_update_check(SharedSlot<VersionCheckStatus> status) {
  spawn_detached([status = std::move(status)] { run_update_check(status); });
}

}  // namespace quorbel
