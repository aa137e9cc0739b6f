// Process-wide run state shared by every subsystem: the stop flag, the worker
// count, the run options of the command line, the settings of the
// configuration file and the table of configured interfaces.
//
// Start-up (core/) fills the run options, the settings and the interface
// names on the main thread before any worker thread exists. StartCapture then
// sets each entry's handle and thread_id on the main thread while the capture
// threads of earlier entries already run; each capture thread reads only its
// own entry, whose fields are set before the thread is created (thread
// creation orders those writes before its reads). Afterwards only the
// atomics change (StopFlag, ThreadCount, ControlSignalsReady).
#ifndef FERLUX_SUPPORT_RUN_STATE_H_
#define FERLUX_SUPPORT_RUN_STATE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace ferlux {

inline constexpr std::size_t kMaxInterfaces = 15;
inline constexpr std::size_t kMaxInterfaceNameLength = 4;
inline constexpr std::uint16_t kDefaultReceiveMode = 3;
// -B<n>: accepted for 1..64 and otherwise without effect (the repeat window
// goes by time, not by a count of identifications).
inline constexpr int kMaxIdRingSize = 64;
// Texts held by the service (file names, settings, statements) are cut here.
inline constexpr std::size_t kMaxTextLength = 255;

// One configured interface. Its 0-based position in the table is the
// interface number of the whole system.
struct InterfaceEntry {
  std::string name;                                  // lower case, at most 4 characters
  std::uint16_t receive_mode = kDefaultReceiveMode;  // 1..15
  std::uint32_t thread_id = 0;                       // set by StartCapture; 0 until then
  std::int32_t handle = -1;                          // capture handle; -1 when opening failed
};

// The interfaces in the order of the INTERFACE lines; at most kMaxInterfaces.
struct InterfaceTable {
  std::vector<InterfaceEntry> entries;
  std::size_t Count() const { return entries.size(); }
};

// The five bytes of the RESET key; 255 in a field means any value.
struct ResetSchedule {
  std::uint8_t minute = 0;
  std::uint8_t hour = 0;
  std::uint8_t day = 0;
  std::uint8_t month = 0;
  std::uint8_t year = 0;
};

inline constexpr std::uint8_t kScheduleAny = 255;

struct Settings {
  std::string ConfigFile;  // the configuration file that was read, for messages
  std::string RulesFile;
  std::string StatFile;
  std::int32_t MaxClients = 15;
  // CLIENTIDLE: seconds a monitoring client may send nothing while a command
  // is awaited, or leave a reply unread, before its connection ends.
  std::int32_t ClientIdle = 670;
  std::int32_t SaveStatFreq = 86400;
  std::uint8_t StatHistoryCount = 0;
  ResetSchedule Schedule;  // the RESET key
  std::uint16_t Port = 0;
  // METRICS: "address:port" of the metrics endpoint; empty: no endpoint.
  std::string Metrics;
  // METRICSCONFIG: the endpoint's web configuration file (TLS, basic
  // authentication); empty: plain HTTP for everyone.
  std::string MetricsConfig;
  // BIND: the IPv4 address the monitoring port listens on, network order;
  // 0 (INADDR_ANY): every address.
  std::uint32_t Bind = 0;
  // REPEATMEMORY: the most memory the repeat window may take, in MiB
  // (1 to 16384).
  std::int32_t RepeatMemory = 256;
  // INSTANCE: the name that gives this instance a lock and control signals
  // of its own; empty: the unnamed instance.
  std::string Instance;
  // CAPTURETHREADS: sockets (each with a capture thread) that read each live
  // interface, as one fanout group that the kernel shares out by flow.
  std::uint8_t CaptureThreads = 1;
  // ACCOUNTINGTHREADS: the accounting stage's shards, each a thread of its
  // own; 0 (unset): chosen from the lanes and the core count.
  std::uint8_t AccountingThreads = 0;
  // MAXHOSTS: the most hosts of one HOSTS rule in a period; further hosts
  // are counted as "other".
  std::int32_t MaxHosts = 65536;
  // HOSTSTATFILE: the host statistics file; empty: StatFile + ".hosts.csv".
  std::string HostStatFile;
  // METRICSHOSTS: the hosts of each HOSTS rule that get series of their own.
  std::int32_t MetricsHosts = 0;

  // The host statistics file in force.
  std::string HostStatFileName() const {
    return HostStatFile.empty() ? StatFile + ".hosts.csv" : HostStatFile;
  }
};

// INSTANCE names: letters, digits, "-" and "_", at most this long.
inline constexpr std::size_t kMaxInstanceNameLength = 32;

// Set once by the control thread as its last act; read by every worker's
// wait loop and by the main thread's idle loop, hence atomic.
extern std::atomic<bool> StopFlag;
// Workers that count themselves (control, capture, listener) add 1 when they
// start and subtract 1 when they end; the shutdown waits for 0.
extern std::atomic<int> ThreadCount;
// Set by start-up once it has made the control signals (just before the
// control thread starts), so that this process's own posts (the end of a
// replayed capture) are not sent before anyone can receive them.
extern std::atomic<bool> ControlSignalsReady;

// MAXCLIENTS in force: set at start-up and by a reload, read by the
// listener for every arrival.
extern std::atomic<std::int32_t> MaxClientsInForce;

// Run options from the command line; fixed before any worker starts.
extern bool DebugMode;
extern bool LoadStatAtStart;
// -t: check the files and end instead of starting the service.
extern bool CheckMode;
// -W: with -t, a warning fails the check as an error does.
extern bool WarningsFail;
// Directory of the executable, ending with exactly one "/".
extern std::string ExeDir;

// Filled by start-up and the configuration reader; read-only afterwards.
extern Settings TheSettings;
extern InterfaceTable TheInterfaceTable;

// Puts every item above back to its value at process start. For tests.
void ResetRunState();

}  // namespace ferlux

#endif  // FERLUX_SUPPORT_RUN_STATE_H_
