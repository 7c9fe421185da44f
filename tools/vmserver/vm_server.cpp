/*
 * Serves the voice-mail line protocol over TCP, answering from the mailbox directories under
 * options_.root. Start opens the listening socket and an accept thread, which makes one Session
 * per connection, keeps it in live_ and reaps finished ones on each pass. Each Session runs on its
 * own thread: it reads CR-ended client lines, answers them, and polls the log-on and watched
 * mailboxes for changes. SendLine and SendRaw push bytes into every live session's outbox without
 * waiting, and the session's eventfd wakes its thread to flush them. Handled lines are recorded in
 * a bounded deque under mu_, and cv_ wakes WaitForLine and WaitForClient whenever a line is
 * recorded or a session starts or ends.
 */
#include "vm_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "standin.h"

namespace vmserver {
namespace fs = std::filesystem;

namespace {

// Field of a client request line: "NAME=value" up to the next space (or the end).
std::string RequestField(const std::string& line, const std::string& name) {
  // The leading space means a field matches only after a space, so the first field (STATE=) is
  // never found and "XEXT=" does not match EXT; " EXT=101 FILE=a" gives "101", and a missing field
  // gives an empty string, which BareName rejects.
  const std::string key = " " + name + "=";
  size_t at = line.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  const size_t end = line.find(' ', at);
  return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A missing ".meta" file gives an empty map; lines without '=' are skipped, a value keeps
// everything after the first '=', and a repeated key keeps its last value.
std::map<std::string, std::string> ReadMeta(const fs::path& file) {
  std::map<std::string, std::string> meta;
  std::ifstream in(file.string() + ".meta");
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) meta[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return meta;
}

// Pads with 'x' and never shortens: ("12", 5) gives "12xxx", and a length of 0 leaves the text
// unchanged.
std::string Padded(std::string text, uint32_t length) {
  if (length > text.size()) text.append(length - text.size(), 'x');
  return text;
}

void SleepMs(uint32_t ms) {
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Adds 1 to the eventfd counter so a poll on it turns readable; the write result is ignored,
// because a failed write on the non-blocking counter leaves it readable anyway.
void Wake(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

// One client connection, served on its own thread; everything it holds goes with it. What others
// send the client (SendRaw) never waits for it: what the socket cannot take at once waits in `out_`,
// which the session's thread sends when there is room. The session's own answers wait for the
// client, on the session's thread only.
class Server::Session {
 public:
  Session(Server& server, int fd, int number)
      : server_(server),
        options_(server.options_),
        fd_(fd),
        number_(number),
        wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
        out_(fd, kMaxUnsentBytes) {}
  // Joining before close keeps the session thread from ever using fd_ after its descriptor number
  // is closed and reused.
  ~Session() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  bool Done() const { return done_.load(); }
  // shutdown, not close, so fd_ stays valid for the session thread; its next recv sees the end and
  // Run finishes on its own.
  void Drop() { ::shutdown(fd_, SHUT_RDWR); }
  // The session's work, on its own thread (Start) or on the caller's (Server::Serve).
  void Run();
  bool SendLine(std::string_view line) {
    std::string text(line);
    text += options_.crlf ? "\r\n" : "\r";
    return WriteAll(text);
  }
  // On the session's thread: the bytes, and all that waits before them, handed to the socket.
  bool WriteAll(std::string_view bytes) {
    // Queues through Push, so bytes from other threads cannot land in the middle, then blocks
    // until out_ holds nothing; EINTR retries, and any other poll error stops the wait.
    const bool open = Push(bytes);
    while (out_.Waiting()) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      out_.Flush();
    }
    return open && out_.Open();
  }
  // From any thread, without waiting; false when the connection is cut.
  bool Push(std::string_view bytes) {
    std::lock_guard<std::mutex> g(writeMu_);  // the pieces of one write go out together
    // With splitWrites, each byte goes to out_ as its own write; the lock held above keeps another
    // thread's bytes from landing between them.
    const size_t step = options_.splitWrites ? 1 : bytes.size();
    bool open = out_.Open();
    for (size_t at = 0; open && at < bytes.size(); at += step) open = out_.Write(bytes.substr(at, step));
    // The session thread may be inside a poll that did not ask for POLLOUT; waking it makes
    // ReadAvailable build its poll set again, this time with POLLOUT.
    if (out_.Waiting()) Wake(wake_);
    return open;
  }

 private:
  // Takes what the client sent without waiting; false when the connection ended or the client
  // sent a line longer than kMaxClientLine.
  bool ReadAvailable(bool wait);
  bool HandleLine(const std::string& line);
  void SendList(const std::string& ext);
  void SendData(const std::string& ext, const std::string& file);
  bool CancelArrived();
  std::string Signature(const std::string& ext) const;
  std::string MailboxDir(const std::string& ext) const { return (fs::path(options_.root) / ext).string(); }

  Server& server_;
  const Options& options_;
  const int fd_;
  const int number_;
  const int wake_;  // the session's thread looks again at what waits in `out_`
  std::thread thread_;
  std::atomic<bool> done_{false};
  standin::Outbox out_;
  std::mutex writeMu_;
  // own_ is the log-on mailbox (STATE=1) and watched_ the workgroup (STATE=A); each *Sig_ holds
  // the last Signature seen for it.
  std::string own_, watched_, ownSig_, watchedSig_;
  // Bytes received but not yet ended by a CR.
  std::string pending_;
  // Once set, ReadAvailable returns false at once and Run ends the connection.
  bool tooLong_ = false;
};

bool Server::Session::ReadAvailable(bool wait) {
  if (tooLong_) return false;
  // POLLOUT is asked for only while bytes wait in out_; otherwise a writable socket would end
  // every poll at once.
  pollfd p[2] = {{fd_, static_cast<short>(POLLIN | (out_.Waiting() ? POLLOUT : 0)), 0}, {wake_, POLLIN, 0}};
  // A time-out or poll error counts as still open; with wait false, the poll only looks and
  // returns at once.
  if (::poll(p, 2, wait ? static_cast<int>(options_.watchIntervalMs) : 0) <= 0) return true;
  if (p[1].revents) {
    uint64_t count;
    // Draining the counter keeps the next poll from ending at once on the same wake.
    [[maybe_unused]] ssize_t n = ::read(wake_, &count, sizeof count);
  }
  if (p[0].revents & POLLOUT) out_.Flush();
  // POLLHUP and POLLERR also lead to recv, so that it reports the end or the error.
  if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) return true;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) return false;
  // Only a would-block or interrupted recv keeps the connection; any other error ends it.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  pending_.append(buf, static_cast<size_t>(n));
  // A line may not outgrow its limit however the client sends it.
  const size_t cr = pending_.rfind('\r');
  // Only the bytes after the last CR count: 5000 bytes with a CR at index 1000 leave 3999 open and
  // pass, while 5000 bytes with no CR close the connection.
  const size_t open = cr == std::string::npos ? pending_.size() : pending_.size() - cr - 1;
  if (open > kMaxClientLine) {
    tooLong_ = true;
    return false;
  }
  return true;
}

// The greeting goes out first; each pass then handles complete lines, reads once (waiting up to
// watchIntervalMs), and checks the watched mailboxes, so stop_ is looked at at least once per
// interval.
void Server::Session::Run() {
  server_.Log("client " + std::to_string(number_) + " connected");
  SendLine("VERSION=" + std::to_string(options_.greetingVersion));
  bool open = true;
  while (open && !server_.stop_) {
    // Complete lines first (a CR ends a line; LFs around it are dropped).
    size_t cr;
    while (open && (cr = pending_.find('\r')) != std::string::npos) {
      std::string line = pending_.substr(0, cr);
      pending_.erase(0, cr + 1);
      // Every LF in the line is removed, not only those next to the CR: "a\nb\r" gives "ab".
      line.erase(std::remove(line.begin(), line.end(), '\n'), line.end());
      // Recorded once handled, so that a test seeing the line also sees its effect.
      if (!options_.silent && !HandleLine(line)) open = false;
      server_.Record(line);
      server_.Log("< " + line);
    }
    if (!open || tooLong_ || !ReadAvailable(true)) break;
    // Watch the own mailbox and the watched workgroup's.
    if (!own_.empty()) {
      const std::string sig = Signature(own_);
      // The first signature is taken at log-on, so only later changes to the file list or sizes
      // send UPDATEDATA.
      if (sig != ownSig_) {
        ownSig_ = sig;
        SendLine("UPDATEDATA=1 EXT=" + own_);
      }
    }
    if (!watched_.empty()) {
      const std::string sig = Signature(watched_);
      if (sig != watchedSig_) {
        watchedSig_ = sig;
        SendLine("UPDATEDATA=1 EXT=" + watched_);
      }
    }
  }
  if (tooLong_)
    server_.Log("client " + std::to_string(number_) + " sent a line longer than " +
                std::to_string(kMaxClientLine) + " bytes: connection closed");
  server_.Log("client " + std::to_string(number_) + " disconnected");
  ::shutdown(fd_, SHUT_RDWR);
  done_ = true;
  // Wakes WaitForClient, which may be waiting for this session to end.
  server_.cv_.notify_all();
}

// Builds sorted "name:size/" entries, such as "a:10/b.meta:3/", so a changed .meta counts too; a
// bad name or a missing directory gives an empty string, so creating the directory counts as a
// change.
std::string Server::Session::Signature(const std::string& ext) const {
  if (!BareName(ext)) return {};
  std::error_code ec;
  std::vector<std::string> parts;
  for (const auto& e : fs::directory_iterator(MailboxDir(ext), ec)) {
    parts.push_back(e.path().filename().string() + ":" +
                    std::to_string(e.is_regular_file(ec) ? e.file_size(ec) : 0));
  }
  std::sort(parts.begin(), parts.end());
  std::string sig;
  for (auto& p : parts) sig += p + "/";
  return sig;
}

// Looks without waiting; "STATE=8" anywhere in the unread bytes counts, even in an unfinished
// line, and it stays in pending_ to be handled and recorded later. An ended connection does not
// count as a cancel.
bool Server::Session::CancelArrived() {
  if (!ReadAvailable(false)) return false;
  return pending_.find("STATE=8") != std::string::npos;
}

bool Server::Session::HandleLine(const std::string& line) {
  // The state is the single character at index 6; other lines are not answered, but Run still
  // records them.
  if (line.rfind("STATE=", 0) != 0 || line.size() < 7) return true;
  const char state = line[6];
  const std::string ext = RequestField(line, "EXT");
  const std::string file = RequestField(line, "FILE");
  // EXT wins when given; otherwise the log-on mailbox is used.
  const std::string box = ext.empty() ? own_ : ext;
  switch (state) {
    case '1':
      // EXT is taken even when empty or not bare; Signature then stays empty, so no update is ever
      // sent for it.
      own_ = ext;
      ownSig_ = Signature(own_);
      break;
    case '2':
      if (!options_.closeWithoutDisconnect) SendLine("DISCONNECT=1");
      return false;
    case '3':
      // A box that is not a bare name gets no answer at all.
      if (BareName(box)) SendList(box);
      break;
    case '4':
      if (BareName(box) && BareName(file)) {
        SendData(box, file);
      } else {
        SendLine("VMDATA=4");
      }
      break;
    case '5':
      if (BareName(box) && BareName(file)) {
        std::error_code ec;
        const fs::path p = fs::path(MailboxDir(box)) / file;
        // Errors are ignored and nothing is answered, so deleting a missing message looks like
        // success.
        fs::remove(p, ec);
        fs::remove(p.string() + ".meta", ec);
      }
      break;
    case '6':
      // With kNone, nothing is sent and the hook is not called.
      if (options_.pathAnswer == PathAnswer::kNone) break;
      if (options_.beforePathAnswer) options_.beforePathAnswer();
      if (options_.pathAnswer == PathAnswer::kOtherValue || !BareName(box) || !BareName(file)) {
        SendLine("VMFILENAME=0");
      } else {
        // A relative root makes the path absolute against the server's current directory.
        SendLine("VMFILENAME=1 SRC=" + (fs::absolute(fs::path(MailboxDir(box)) / file)).string());
      }
      break;
    case '7':
      // Answers with a list end alone, without looking at the mailbox.
      SendLine("VMLIST=0 EXT=" + box);
      break;
    case '9': {
      const std::string attr = RequestField(line, "ATTR");
      const size_t v = file.find(".v.");
      // Marks a message by replacing the character after the first ".v.": with ATTR=h,
      // "m1.v.n.wav" becomes "m1.v.h.wav", and its .meta file is renamed with it.
      if (BareName(box) && BareName(file) && v != std::string::npos && v + 3 < file.size() &&
          (attr == "s" || attr == "h")) {
        std::string renamed = file;
        renamed[v + 3] = attr[0];
        std::error_code ec;
        const fs::path dir(MailboxDir(box));
        fs::rename(dir / file, dir / renamed, ec);
        if (fs::exists(dir / (file + ".meta"), ec))
          fs::rename(dir / (file + ".meta"), dir / (renamed + ".meta"), ec);
      }
      break;
    }
    case 'A': {
      const size_t wg = line.find(" WG=");
      // Unlike RequestField, WG= takes the rest of the line, spaces included; a name that is not
      // bare clears the watch.
      watched_ = wg == std::string::npos ? std::string() : line.substr(wg + 4);
      if (!BareName(watched_)) watched_.clear();
      watchedSig_ = Signature(watched_);
      break;
    }
    default:
      break;
  }
  return true;
}

// Sends, in order: the optional delay, the optional long line, VMLIST=1, one VMLIST=2 per
// non-.meta regular file sorted by path, and VMLIST=0; a missing directory gives only the first
// and last lines.
void Server::Session::SendList(const std::string& ext) {
  SleepMs(options_.listDelayMs);
  if (options_.longLineBytes) SendLine(std::string(options_.longLineBytes, 'L'));
  SendLine("VMLIST=1 EXT=" + ext);
  std::error_code ec;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(MailboxDir(ext), ec)) {
    if (e.is_regular_file(ec) && e.path().extension() != ".meta") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  size_t sent = 0;
  for (const auto& f : files) {
    if (options_.beforeListEntry) options_.beforeListEntry(sent++);
    auto meta = ReadMeta(f);
    const auto get = [&](const char* k, const std::string& d) { return meta.count(k) ? meta[k] : d; };
    std::ostringstream line;
    line << "VMLIST=2 EXT=" << ext << " FILENAME=" << f.filename().string()
         << " CALLERID=" << Padded(get("CALLERID", ""), options_.longFields)
         << " CALLERNAME=" << Padded(get("CALLERNAME", ""), options_.longFields)
         << " CALLERPAD=" << Padded(get("CALLERPAD", ""), options_.longFields)
         << " DURATION=" << get("DURATION", std::to_string(fs::file_size(f, ec)))
         << " RATE=" << get("RATE", "64");
    if (!options_.rateLast) line << " EXTERAL=" << get("EXTERAL", "0");
    SendLine(line.str());
  }
  SendLine("VMLIST=0 EXT=" + ext);
}

// The whole file is read into memory before the first answer; a file that cannot be opened gets
// VMDATA=4 alone.
void Server::Session::SendData(const std::string& ext, const std::string& file) {
  const fs::path path = fs::path(MailboxDir(ext)) / file;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    SendLine("VMDATA=4");
    return;
  }
  const std::string audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string rate = ReadMeta(path).count("RATE") ? ReadMeta(path)["RATE"] : "64";
  SendLine("VMDATA=1");
  switch (options_.sizeFault) {
    case SizeFault::kOversize:
      WriteAll("VMDATA=2 SIZE=" + std::to_string(audio.size()) + " RATE=" + rate + "\r");
      WriteAll(audio);
      SendLine("VMDATA=0");
      return;
    case SizeFault::kNonNumeric:
      SendLine("VMDATA=2 SIZE=abc RATE=" + rate);
      SendLine("VMDATA=0");
      return;
    case SizeFault::kShort:
      WriteAll("VMDATA=2 SIZE=" + std::to_string(audio.size()) + " RATE=" + rate + "\r");
      // For a 10-byte message, the header says SIZE=10 but only 5 bytes follow, and no VMDATA=0
      // ever comes.
      WriteAll(std::string_view(audio).substr(0, audio.size() / 2));
      return;  // then silence
    case SizeFault::kNone:
      break;
  }
  // A chunk size of 0 is treated as 1.
  const size_t chunk = std::max<uint32_t>(1, options_.chunkSize);
  const size_t part = options_.partBytes ? options_.partBytes : audio.size();
  size_t sent = 0;
  for (size_t at = 0; at < audio.size();) {
    if (options_.beforeChunk) options_.beforeChunk(sent++);
    // Checked before each chunk; a cancel gets VMDATA=4 in place of VMDATA=0.
    if (CancelArrived()) {
      SendLine("VMDATA=4");
      return;
    }
    // A part's chunks stay within it.
    if (at > 0 && at % part == 0) SendLine("VMDATA=3");
    // With part 4000, chunk 1500 and 10000 bytes: 1500, 1500, 1000, VMDATA=3, 1500, 1500, 1000,
    // VMDATA=3, 1500, 500.
    const std::string_view piece = std::string_view(audio).substr(at, std::min(chunk, part - at % part));
    // The raw bytes follow the CR at once, also when other lines end with CR LF.
    WriteAll("VMDATA=2 SIZE=" + std::to_string(piece.size()) + " RATE=" + rate + "\r");
    WriteAll(piece);
    at += piece.size();
    SleepMs(options_.chunkDelayMs);
  }
  SendLine("VMDATA=0");
}

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(Options options) : options_(std::move(options)) {}

Server::~Server() { Stop(); }

bool Server::BareName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  // Any "..", even inside a name like "a..b", is rejected, along with separators, ':' and control
  // characters.
  return name.find("..") == std::string_view::npos;
}

void Server::SetLogger(Logger logger) {
  std::lock_guard<std::mutex> g(mu_);
  logger_ = std::move(logger);
}

void Server::Log(const std::string& line) {
  Logger logger;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The logger is copied under mu_ and called outside it, so a slow logger or one that calls
    // back into the server does not hold the lock.
    logger = logger_;
  }
  if (logger) logger(line);
}

bool Server::Start() {
  listenFd_ = standin::ListenTcp(options_.bindAddress, options_.port, 16, &port_);
  if (listenFd_ < 0) return false;
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  stop_ = false;
  thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// Order: wake and join the accept loop so no new session starts, shut every connection, then join
// every session thread; a second call, as from the destructor, finds little left to do.
void Server::Stop() {
  stop_ = true;
  if (wakeFd_ >= 0) Wake(wakeFd_);
  if (thread_.joinable()) thread_.join();
  DropClient();
  Reap(true);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  listenFd_ = wakeFd_ = -1;
}

// This session never enters live_, so SendLine, DropClient, Clients and WaitForClient do not see
// it.
void Server::Serve(int fd) {
  Session session(*this, fd, ++sessions_);
  session.Run();
}

void Server::Reap(bool all) {
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      if (all || (*it)->Done()) {
        ended.push_back(*it);
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Sessions are destroyed outside mu_, since destruction joins threads that take mu_ themselves
  // in Record and Log.
  ended.clear();  // joins each session's thread and closes its socket
}

void Server::AcceptLoop() {
  while (!stop_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The 200 ms time-out lets the loop check stop_ and reap ended sessions even when no
    // connection arrives.
    const int r = ::poll(p, 2, 200);
    Reap(false);
    if (r <= 0 || p[1].revents) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only sessions not yet done count; a connection beyond the limit is accepted and closed at
    // once.
    if (Clients() >= kMaxClients) {
      Log("more than " + std::to_string(kMaxClients) + " clients: connection refused");
      ::close(fd);
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto session = std::make_shared<Session>(*this, fd, ++sessions_);
    {
      std::lock_guard<std::mutex> g(mu_);
      live_.push_back(session);
    }
    session->Start();
    cv_.notify_all();
  }
}

size_t Server::Clients() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& s : live_) n += s->Done() ? 0 : 1;
  return n;
}

void Server::Record(const std::string& line) {
  {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(line);
    if (lines_.size() > kMaxRecordedLines) {
      lines_.pop_front();
      // linesDropped_ counts every line removed, so a line's index for the whole run is
      // linesDropped_ plus its place in lines_.
      ++linesDropped_;
    }
  }
  cv_.notify_all();
}

bool Server::SendLine(std::string_view line) {
  std::string text(line);
  text += options_.crlf ? "\r\n" : "\r";
  return SendRaw(text);
}

bool Server::SendRaw(std::string_view bytes) {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& s : live_)
      if (!s->Done()) sessions.push_back(s);
  }
  bool any = false;
  // Push is called first, so every session gets the bytes even after one has taken them.
  for (auto& s : sessions) any = s->Push(bytes) || any;
  return any;
}

void Server::DropClient() {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& s : live_) s->Drop();
}

std::vector<std::string> Server::Lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return std::vector<std::string>(lines_.begin(), lines_.end());
}

size_t Server::LinesDropped() const {
  std::lock_guard<std::mutex> g(mu_);
  return linesDropped_;
}

int Server::WaitForLine(std::string_view prefix, size_t from, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lk(mu_);
  int found = -1;
  cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    // Starts at max(from, linesDropped_), skipping lines no longer kept: with 10 dropped and from
    // 0, the search starts at index 10.
    for (size_t i = std::max(from, linesDropped_); i < linesDropped_ + lines_.size(); ++i) {
      const std::string& l = lines_[i - linesDropped_];
      if (l.compare(0, prefix.size(), prefix) == 0) {
        found = static_cast<int>(i);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::function<void(size_t)> ChunkGate::Hook() {
  // Records sent on every call, and blocks the session thread only when sent equals holdAt_ while
  // the gate is shut: with holdAt 1, the first chunk goes out and the thread waits before the
  // second.
  return [this](size_t sent) {
    std::unique_lock<std::mutex> g(mu_);
    sent_ = sent;
    if (sent != holdAt_ || !shut_) return;
    held_ = true;
    cv_.wait(g, [&] { return !shut_; });
  };
}

void ChunkGate::Shut() {
  std::lock_guard<std::mutex> g(mu_);
  shut_ = true;
  held_ = false;
}

// held_ is not cleared here, so Held still reports a hold until the next Shut.
void ChunkGate::Open() {
  std::lock_guard<std::mutex> g(mu_);
  shut_ = false;
  cv_.notify_all();
}

bool ChunkGate::Held() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

size_t ChunkGate::Sent() const {
  std::lock_guard<std::mutex> g(mu_);
  return sent_;
}

bool Server::WaitForClient(uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lk(mu_);
  // Returns true at once if some live session has not yet ended; sessions run through Serve are
  // not counted.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
    for (const auto& s : live_)
      if (!s->Done()) return true;
    return false;
  });
}

}  // namespace vmserver
