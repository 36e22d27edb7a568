// A stranger on the control socket, for the tests: they run it as another local user.
//
//   rpc_peer connect <path>  connects and, when that works, sends a password reset; prints
//                            "error <errno>" or "reply <json>" or "closed" (no reply came).
//   rpc_peer listen <path>   listens at <path> in place of the service, prints "ready", then
//                            "received <n>" with the bytes a client sent before it closed, or
//                            "no connection" once standard input is closed without one.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool Address(const char* path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path);
  return true;
}

// Reads until the peer closes or 2 s pass; the byte count.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int Connect(const char* path) {
  sockaddr_un addr;
  if (!Address(path, addr)) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("error %s\n", std::strerror(errno));
    return 0;
  }
  const std::string body =
      R"({"method":"UserManager.ResetPassword","params":{"Id":"admin","Password":"stolen"}})";
  unsigned char head[4] = {0, 0, static_cast<unsigned char>(body.size() >> 8),
                           static_cast<unsigned char>(body.size() & 0xff)};
  std::string frame(reinterpret_cast<char*>(head), 4);
  frame += body;
  (void)!send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  std::string reply = ReadAll(fd);
  if (reply.size() > 4)
    std::printf("reply %s\n", reply.substr(4).c_str());
  else
    std::printf("closed\n");
  close(fd);
  return 0;
}

int Listen(const char* path) {
  sockaddr_un addr;
  if (!Address(path, addr)) return 2;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
    std::printf("error %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  pollfd p[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
  if (poll(p, 2, 20000) > 0 && (p[0].revents & POLLIN)) {
    int c = accept(fd, nullptr, nullptr);
    std::printf("received %zu\n", ReadAll(c).size());
    close(c);
  } else {
    std::printf("no connection\n");
  }
  unlink(path);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string mode = argv[1];
  if (mode == "connect") return Connect(argv[2]);
  if (mode == "listen") return Listen(argv[2]);
  return 2;
}
