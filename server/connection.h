// Where the replies of one monitoring connection go: the client's socket in
// the service, a collecting sink in tests and fuzzers.
#ifndef FERLUX_SERVER_CONNECTION_H_
#define FERLUX_SERVER_CONNECTION_H_

#include <string_view>

namespace ferlux {

class Connection {
 public:
  virtual ~Connection() = default;
  // Hands one piece of a reply (at most 1024 bytes) to the transport once;
  // what it does not take is lost.
  virtual void Send(std::string_view data) = 0;
  // Waits until the transport can take more, or until waiting gives up
  // (670 s, an error, StopFlag). Reports nothing: the caller goes on anyway.
  virtual void WaitWritable() = 0;
};

}  // namespace ferlux

#endif  // FERLUX_SERVER_CONNECTION_H_
