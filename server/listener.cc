// The listener: binds the configured port at start-up, then accepts
// connections on its own thread and starts one ClientSession thread for
// each, until StopFlag; it ends only once the last session has ended, so the
// shutdown wait on ThreadCount covers the sessions too.
#include "server/listener.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "server/session.h"
#include "server/socket.h"
#include "support/console.h"
#include "support/run_state.h"

namespace ferlux {
namespace {

constexpr int kListenBacklog = 2;
constexpr int kListenerWaitMs = 300;
constexpr auto kDrainPoll = std::chrono::milliseconds(50);

// Starts the session thread for an accepted connection; the socket is
// closed here when no thread can be started.
void StartSession(UniqueSocket socket, const Ledger& ledger) {
  const int arrival = UsersConnected.fetch_add(1) + 1;
  try {
    std::thread(ClientSession, std::move(socket), std::cref(ledger), std::cref(TheInterfaceTable),
                MaxClientsInForce.load(), arrival)
        .detach();
  } catch (const std::system_error&) {
    UsersConnected.fetch_sub(1);
  }
}

void AcceptUntilStopped(int listening, const Ledger& ledger) {
  SetNonBlocking(listening);
  while (!StopFlag) {
    const int ready = PollOne(listening, POLLIN, kListenerWaitMs);
    if (ready < 0 || StopFlag) return;
    if (ready == 0) continue;
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    UniqueSocket connection(accept(listening, reinterpret_cast<sockaddr*>(&peer), &peer_length));
    // A client that went away before it was accepted leaves nothing to serve.
    if (connection.Valid()) StartSession(std::move(connection), ledger);
  }
}

void ListenerThread(UniqueSocket listening, const Ledger& ledger) {
  ThreadCount.fetch_add(1);
  UsersConnected.store(0);
  if (listen(listening.Get(), kListenBacklog) != 0) {
    PrintSocketError("Listen()");
  } else {
    AcceptUntilStopped(listening.Get(), ledger);
  }
  while (UsersConnected.load() > 0) std::this_thread::sleep_for(kDrainPoll);
  listening = UniqueSocket();
  ThreadCount.fetch_sub(1);
}

}  // namespace

bool StartServer(const Ledger& ledger) {
  const std::uint16_t port = TheSettings.Port;
  if (port == 0) return true;

  UniqueSocket listening(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listening.Valid()) {
    PrintLine("Socket Error", Priority::kError);
    return false;
  }
  PrintLine("Server port: " + std::to_string(port));

  // Lets the port be bound again while connections of an earlier run linger;
  // unlike SO_REUSEPORT it does not let a second service bind beside this one.
  const int reuse = 1;
  if (setsockopt(listening.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
    PrintSocketError("setsockopt()");
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = TheSettings.Bind;  // BIND, network order; 0 is every address
  if (bind(listening.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    PrintSocketError("bind() on port " + std::to_string(port));
    return false;
  }
  try {
    std::thread(ListenerThread, std::move(listening), std::cref(ledger)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

}  // namespace ferlux
