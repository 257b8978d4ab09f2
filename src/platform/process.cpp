/*
 * Starts helper programs with posix_spawnp. Standard input always comes from /dev/null and no
 * signal is blocked. A program either runs detached and is reaped on a background thread, or has
 * its standard output captured through a pipe. make_argv builds the argument list, SpawnAttributes
 * supplies the cleared signal mask, and wait_for_exit turns the child's end into an exit status.
 */
#include "platform/process.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/threads.h"

extern char** environ;

namespace quorbel {
namespace {

// The vector borrows the strings' buffers, so `program` and `args` must outlive every use of it;
// the final nullptr ends the list.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

int wait_for_exit(pid_t pid) {
  int status = 0;
  // The wait is retried when a signal interrupts it. Any other failure gives -1, and so does a
  // child killed by a signal.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Error spawn_error(const std::string& program, int code) {
  return make_error("Failed to start " + program + ": " + std::strerror(code));
}

// Children start with no signal blocked, whatever the GUI blocks for itself.
class SpawnAttributes {
 public:
  // The temporary built inside each posix_spawnp call lives until that call returns; its
  // destructor then frees the attributes.
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

Result<void> launch_detached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv = make_argv(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener must not read the GUI's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself rather than setting errno.
  const int code = posix_spawnp(&pid, program.c_str(), &actions, SpawnAttributes().get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return spawn_error(program, code);
  // A child that is never waited for stays a zombie after it exits; the detached thread waits for
  // it without blocking the caller.
  spawn_detached([pid] { wait_for_exit(pid); });
  return {};
}

Result<ProgramOutput> run_and_capture(const std::string& program,
                                      const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return spawn_error(program, errno);
  // Only the child's standard output may keep the writing end open (pipe2 is Linux-only).
  fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
  // dup2 in the child gives descriptor 1 without the close-on-exec flag, so only that copy of the
  // writing end survives the exec.
  fcntl(pipe_fds[1], F_SETFD, FD_CLOEXEC);
  std::vector<char*> argv = make_argv(program, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const int code = posix_spawnp(&pid, program.c_str(), &actions, SpawnAttributes().get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its writing end before reading, or read would never see end of file
  // after the child exits.
  close(pipe_fds[1]);
  if (code != 0) {
    close(pipe_fds[0]);
    return spawn_error(program, code);
  }
  ProgramOutput output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      output.standard_output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_fds[0]);
  // Waiting only after the pipe is drained keeps a child that prints more than the pipe holds from
  // blocking forever.
  output.exit_status = wait_for_exit(pid);
  return output;
}

}  // namespace quorbel
