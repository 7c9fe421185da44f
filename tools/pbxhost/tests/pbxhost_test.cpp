#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pbxhost.h"

namespace {

using pbxhost::DigestResponse;

TEST(PbxHostDigestTest, PublishedResponses) {
  // RFC 2617 3.5 (qop auth) and RFC 2069 (no qop, as corrected by its erratum).
  EXPECT_EQ(DigestResponse("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth"),
            "6629fae49393a05397450978507c4ef1");
  EXPECT_EQ(DigestResponse("Mufasa", "testrealm@host.com", "CircleOfLife", "GET", "/dir/index.html",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093"),
            "1949323746fe6a43ef61f9606e7febea");
}

// A record written byte by byte at the offsets the provider uses.
class Record {
 public:
  Record(int32_t cls, int32_t value, int32_t span = 0, int32_t channel = 0) {
    Word(32, cls);
    Word(36, value);
    Word(8, span);
    Word(12, channel);
  }
  Record& Word(size_t offset, int32_t v) {
    std::memcpy(bytes + offset, &v, sizeof v);
    return *this;
  }
  Record& Text(size_t offset, const std::string& text) {
    std::memcpy(bytes + offset, text.data(), text.size());
    return *this;
  }
  Record& Wide(size_t offset, size_t lengthOffset, const std::u16string& text) {
    std::memcpy(bytes + offset, text.data(), text.size() * 2);
    const uint16_t n = static_cast<uint16_t>(text.size());
    std::memcpy(bytes + lengthOffset, &n, 2);
    return *this;
  }
  uint8_t bytes[sizeof(sSPEvent)] = {};
};

// A phone registration of extension 1001 as the provider reports it, with credentials of `user`
// and `password` for the realm and URI given.
Record Registration(const std::string& user, bool credentials = true, const std::string& password = "CircleOfLife",
                    const std::string& realm = "127.0.0.1", const std::string& uri = "sip:127.0.0.1:5060") {
  const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c0";
  Record r(SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION);
  r.Word(sprec::kRegOperation, 0)
      .Text(sprec::kRegExtension, "1001")
      .Word(sprec::kRegRemoteAddr, static_cast<int32_t>(inet_addr("127.0.0.1")))
      .Text(sprec::kRegUser, user)
      .Text(sprec::kRegRealm, realm)
      .Text(sprec::kRegUri, uri)
      .Text(sprec::kRegNonce, nonce)
      .Text(sprec::kRegResponse, DigestResponse(user, realm, password, "REGISTER", uri, nonce))
      .Text(sprec::kRegMethod, "REGISTER")
      .Word(sprec::kRegCallId, 5077);
  r.bytes[sprec::kRegHasCredentials] = credentials ? 1 : 0;
  return r;
}

class FakeActions : public pbxhost::Actions {
 public:
  void AckRegistration(int32_t callId, bool accept) override {
    log.push_back("ack " + std::to_string(callId) + (accept ? " accept" : " refuse"));
  }
  void Answer(int32_t span, int32_t channel) override {
    log.push_back("answer " + std::to_string(span) + "," + std::to_string(channel));
  }
  void Release(int32_t span, int32_t channel) override {
    log.push_back("release " + std::to_string(span) + "," + std::to_string(channel));
  }
  void Print(const std::string& line) override { printed.push_back(line); }
  std::vector<std::string> log;
  std::vector<std::string> printed;
};

TEST(PbxHostPolicyTest, DecisionsByRecord) {
  const std::vector<pbxhost::User> users = {{"1001", "CircleOfLife"}, {"1002", "x"}};
  const struct {
    const char* name;
    Record record;
    std::vector<std::string> expected;
  } cases[] = {
      {"right password", Registration("1001"), {"ack 5077 accept"}},
      {"ext prefix", Registration("ext1001"), {"ack 5077 accept"}},
      {"URI without port", Registration("1001", true, "CircleOfLife", "127.0.0.1", "sip:1001@127.0.0.1"),
       {"ack 5077 accept"}},
      {"wrong password", Registration("1001", true, "x"), {"ack 5077 refuse"}},
      {"another account's extension", Registration("1002", true, "x"), {"ack 5077 refuse"}},
      {"unknown user", Registration("Scar"), {"ack 5077 refuse"}},
      {"no credentials", Registration("1001", false), {"ack 5077 refuse"}},
      {"another realm", Registration("1001", true, "CircleOfLife", "10.9.9.9", "sip:10.9.9.9"), {"ack 5077 refuse"}},
      {"URI of another host", Registration("1001", true, "CircleOfLife", "127.0.0.1", "sip:10.9.9.9:5060"),
       {"ack 5077 refuse"}},
      {"URI at another port", Registration("1001", true, "CircleOfLife", "127.0.0.1", "sip:127.0.0.1:5999"),
       {"ack 5077 refuse"}},
      {"not a SIP URI", Registration("1001", true, "CircleOfLife", "127.0.0.1", "/dir/index.html"),
       {"ack 5077 refuse"}},
      {"unregistration", Record(SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION).Word(sprec::kRegOperation, 1), {}},
      {"call present", Record(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT, 0, 2), {"answer 0,2"}},
      {"on-hook", Record(SP_EVCLASS_TELE, SP_TELE_ONHOOK, 0, 2), {"release 0,2"}},
      {"release", Record(SP_EVCLASS_TELE, SP_TELE_RELEASE, 1, 0), {"release 1,0"}},
      {"rejected", Record(SP_EVCLASS_TELE, SP_TELE_REJECTED, 2, 1), {"release 2,1"}},
      {"no answer", Record(SP_EVCLASS_TELE, SP_TELE_RING_NO_ANSWER, 0, 3), {"release 0,3"}},
      {"connected", Record(SP_EVCLASS_TELE, SP_TELE_CONNECTED, 0, 3), {}},
      {"digit", Record(SP_EVCLASS_DTMF, 5, 0, 3), {}},
  };
  for (const auto& c : cases) {
    pbxhost::DefaultPolicy policy(users, {"127.0.0.1", {5060, 10060}});
    FakeActions actions;
    policy.OnEvent(c.record.bytes, actions);
    EXPECT_EQ(actions.log, c.expected) << c.name;
  }
}

TEST(PbxHostDescribeTest, OneLinePerRecord) {
  sSPEvent e{};
  e.length = 4;
  e.boardId = 101;
  e.span = 1;
  e.channel = 2;
  e.eventClass = SP_EVCLASS_TELE;
  e.eventValue = SP_TELE_REJECTED;
  e.subCode = 5;
  const int32_t cause = 17;
  std::memcpy(e.data, &cause, 4);
  EXPECT_EQ(pbxhost::DescribeEvent(reinterpret_cast<const uint8_t*>(&e)),
            "event class=1 value=9 board=101 span=1 channel=2 sub=5 length=4 TELE REJECTED word=17");

  Record present(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT);
  present.Wide(sprec::kCallCalled, sprec::kCallCalledLength, u"1001").Wide(sprec::kCallCaller, sprec::kCallCallerLength, u"\u5f20 2002");
  EXPECT_EQ(pbxhost::DescribeEvent(present.bytes),
            "event class=1 value=1 board=0 span=0 channel=0 sub=0 length=0 TELE CALLPRESENT called=\"1001\" "
            "caller=\"\xe5\xbc\xa0 2002\"");
  // A length beyond the field is held to the field.
  present.Word(sprec::kCallCalledLength, 0xFFFF);
  EXPECT_NE(pbxhost::DescribeEvent(present.bytes).find("called=\"1001"), std::string::npos);

  Record reg = Registration(std::string(64, 'u'));  // user field full, no terminator
  EXPECT_EQ(pbxhost::DescribeEvent(reg.bytes),
            "event class=10 value=3 board=0 span=0 channel=0 sub=0 length=0 BOARD register ext=\"1001\" "
            "addr=127.0.0.1 user=\"" + std::string(64, 'u') + "\" call=5077");
  Record unreg(SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION);
  unreg.Word(sprec::kRegOperation, 1).Text(sprec::kUnregExtension, "1001");
  unreg.bytes[sprec::kUnregReason] = 1;
  EXPECT_EQ(pbxhost::DescribeEvent(unreg.bytes),
            "event class=10 value=3 board=0 span=0 channel=0 sub=0 length=0 BOARD unregister ext=\"1001\" reason=1");
  EXPECT_EQ(pbxhost::DescribeEvent(Record(18, 3).bytes),
            "event class=18 value=3 board=0 span=0 channel=0 sub=0 length=0");
}

TEST(PbxHostOptionsTest, ArgumentsAndErrors) {
  pbxhost::HostOptions o;
  std::string error;
  ASSERT_TRUE(pbxhost::ParseOptions({"--lib", "/x/Selkar.so", "--port", "5070", "--port2", "0", "--bind", "10.0.0.2",
                                     "--trace", "--user", "1001:se:cret", "--seconds", "3", "--logical-id", "-4",
                                     "--data-root", "/d", "--registry-dir", "/r", "--pstn", "acct:p@ss@10.0.0.9:30",
                                     "--pstn", "b:c@10.0.0.8"},
                                    o, error))
      << error;
  EXPECT_EQ(o.library, "/x/Selkar.so");
  EXPECT_EQ(o.port, 5070);
  EXPECT_EQ(o.port2, 0);
  EXPECT_EQ(o.bindAddr, "10.0.0.2");
  EXPECT_TRUE(o.trace);
  ASSERT_EQ(o.users.size(), 1u);
  EXPECT_EQ(o.users[0].name, "1001");
  EXPECT_EQ(o.users[0].password, "se:cret");
  EXPECT_EQ(o.seconds, 3u);
  EXPECT_EQ(o.logicalId, -4);
  EXPECT_EQ(o.dataRoot, "/d");
  EXPECT_EQ(o.registryDir, "/r");
  ASSERT_EQ(o.pstn.size(), 2u);
  EXPECT_EQ(o.pstn[0].user, "acct");
  EXPECT_EQ(o.pstn[0].password, "p@ss");
  EXPECT_EQ(o.pstn[0].server, inet_addr("10.0.0.9"));
  EXPECT_EQ(o.pstn[0].period, 30);
  EXPECT_EQ(o.pstn[1].period, 60);

  const std::vector<std::vector<std::string>> bad = {
      {"--port", "65536"}, {"--port", "x"}, {"--port"},        {"--bind", "host"},  {"--user", "nopassword"},
      {"--user", ":pw"},   {"--seconds", "-1"}, {"--what"},    {"--logical-id", "9999999999"},
      {"--pstn", "u:p"},   {"--pstn", "u@10.0.0.1"}, {"--pstn", "u:p@host"}, {"--pstn", "u:p@10.0.0.1:x"}};
  for (const auto& args : bad) {
    pbxhost::HostOptions x;
    EXPECT_FALSE(pbxhost::ParseOptions(args, x, error)) << args[0];
    EXPECT_FALSE(error.empty());
  }
}

// Passwords from files only their owner may read: one value per line, blank lines and comments
// skipped. A file others may read, a missing file and a malformed line are refused.
TEST(PbxHostOptionsTest, PasswordFiles) {
  char dir[] = "/tmp/pbxopt.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string users = std::string(dir) + "/users";
  const std::string pstn = std::string(dir) + "/pstn";
  std::ofstream(users) << "# the phones\n101:p:w\n\n102:x\n";
  std::ofstream(pstn) << "acct:p@ss@10.0.0.9:30\n";
  ::chmod(users.c_str(), 0600);
  ::chmod(pstn.c_str(), 0600);
  pbxhost::HostOptions o;
  std::string error;
  ASSERT_TRUE(pbxhost::ParseOptions({"--users-file", users, "--pstn-file", pstn, "--user", "103:y"}, o, error)) << error;
  ASSERT_EQ(o.users.size(), 3u);
  EXPECT_EQ(o.users[0].name, "101");
  EXPECT_EQ(o.users[0].password, "p:w");
  EXPECT_EQ(o.users[1].name, "102");
  EXPECT_EQ(o.users[2].name, "103");
  ASSERT_EQ(o.pstn.size(), 1u);
  EXPECT_EQ(o.pstn[0].password, "p@ss");
  EXPECT_EQ(o.pstn[0].period, 30);

  ::chmod(users.c_str(), 0640);
  pbxhost::HostOptions x;
  EXPECT_FALSE(pbxhost::ParseOptions({"--users-file", users}, x, error));
  EXPECT_NE(error.find("readable by its owner only"), std::string::npos) << error;
  EXPECT_FALSE(pbxhost::ParseOptions({"--users-file", std::string(dir) + "/none"}, x, error));
  std::ofstream(pstn) << "no-password\n";
  EXPECT_FALSE(pbxhost::ParseOptions({"--pstn-file", pstn}, x, error));
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

pbxhost::ReceivedEvent Numbered(int32_t n) {
  pbxhost::ReceivedEvent e{};
  std::memcpy(e.bytes.data() + 36, &n, sizeof n);
  return e;
}

// A host that runs for days keeps a bounded number of records: those its worker has handled go
// once `keep` newer ones have come, those it has not are never dropped, and indexes go on counting.
TEST(PbxHostEventStoreTest, KeepsTheNewestHandledRecordsAndEveryUnhandledOne) {
  pbxhost::EventStore store(8);
  for (int32_t i = 0; i < 20; ++i) store.Add(Numbered(i));
  EXPECT_EQ(store.At(0).Value(), 0);  // nothing handled: everything kept
  store.Handled(15);
  store.Add(Numbered(20));
  EXPECT_EQ(store.Size(), 21u);
  EXPECT_THROW(store.At(12), std::out_of_range);
  EXPECT_EQ(store.At(13).Value(), 13);  // the newest eight
  for (int32_t i = 21; i < 40; ++i) store.Add(Numbered(i));
  EXPECT_THROW(store.At(14), std::out_of_range);
  EXPECT_EQ(store.At(15).Value(), 15);  // unhandled ones stay however many come
  EXPECT_EQ(store.Expect([](const pbxhost::ReceivedEvent& e) { return e.Value() % 2 == 0; }, 0, 0), 16);
  pbxhost::ReceivedEvent taken;
  ASSERT_TRUE(store.Take(39, taken));
  EXPECT_EQ(taken.Value(), 39);
  store.Add(Numbered(40));
  EXPECT_THROW(store.At(32), std::out_of_range);
  EXPECT_EQ(store.At(33).Value(), 33);
  EXPECT_FALSE(store.Take(5, taken));
  EXPECT_TRUE(store.WaitFor(40, 0));
  EXPECT_FALSE(store.WaitFor(41, 0));
}

// A channel's jobs run one at a time in their order, and a job that waits holds up no other
// channel.
TEST(ChannelWorkTest, EachChannelInTurnTheOthersBesideIt) {
  pbxhost::ChannelWork work;
  std::mutex mu;
  std::vector<std::string> done;
  auto record = [&](const std::string& what) {
    std::lock_guard<std::mutex> g(mu);
    done.push_back(what);
  };
  auto doneList = [&] {
    std::lock_guard<std::mutex> g(mu);
    return done;
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> begun;
  work.Post(1, [&] {
    begun.set_value();
    released.wait();
    record("1a");
  });
  work.Post(1, [&] { record("1b"); });
  ASSERT_EQ(begun.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::vector<std::promise<void>> others(4);
  for (uint64_t c = 2; c < 6; ++c)
    work.Post(c, [&, c] {
      record(std::to_string(c));
      others[c - 2].set_value();
    });
  for (std::promise<void>& p : others)
    ASSERT_EQ(p.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(doneList().size(), 4u);  // channel 1 still waits
  release.set_value();
  work.Drain();
  const std::vector<std::string> all = doneList();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[4], "1a");
  EXPECT_EQ(all[5], "1b");

  work.Stop();
  EXPECT_EQ(work.Threads(), 0u);
  // Work posted after a stop runs again.
  work.Post(7, [&] { record("7c"); });
  work.Drain();
  EXPECT_EQ(doneList().back(), "7c");
}

// Threads posting for many channels at once while the work is stopped and started again: every
// channel's jobs still run in their order, and a stop never leaves a thread being woken after it
// ended (under the sanitizers). Each poster posts a job for every channel, then waits for the next
// stop; between two stops at least one job runs. Rounds go on until jobs of one poster on one
// channel have run on both sides of a stop.
TEST(ChannelWorkTest, PostsFromManyThreadsAcrossStops) {
  pbxhost::ChannelWork work;
  constexpr uint64_t kChannels = 16;
  constexpr int kPosters = 4;
  constexpr int kJobs = 400;
  int checked = 0;      // pairs of one poster's jobs on one channel, one run after the other
  int acrossStops = 0;  // of them, those with a stop between them
  for (int round = 0; round < 20 && acrossStops == 0; ++round) {
    struct Ran {
      int job;
      int stops;  // stops done when it ran
    };
    std::mutex mu;
    std::vector<std::vector<Ran>> seen(kChannels * kPosters);
    std::atomic<int> ran{0};
    std::atomic<int> stops{0};
    std::atomic<bool> posting{true};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([&, p] {
        int wave = stops.load();
        for (int i = 0; i < kJobs; ++i) {
          const uint64_t channel = static_cast<uint64_t>(i) % kChannels;
          if (channel == 0 && i > 0) {
            while (stops.load() == wave) std::this_thread::yield();
            wave = stops.load();
          }
          work.Post(channel, [&, p, i, channel] {
            std::lock_guard<std::mutex> g(mu);
            seen[channel * kPosters + static_cast<uint64_t>(p)].push_back({i, stops.load()});
            ran.fetch_add(1);
          });
        }
      });
    std::thread stopper([&] {
      while (posting.load()) {
        work.Stop();
        const int before = ran.load();  // read before the posters go on
        stops.fetch_add(1);
        while (posting.load() && ran.load() == before) std::this_thread::yield();
      }
    });
    for (std::thread& t : posters) t.join();
    posting.store(false);
    stopper.join();
    work.Drain();
    // Stops drop the jobs that had not begun; those that ran kept each poster's order per channel.
    for (const std::vector<Ran>& jobs : seen) {
      for (size_t k = 1; k < jobs.size(); ++k) {
        EXPECT_LT(jobs[k - 1].job, jobs[k].job);
        ++checked;
        if (jobs[k - 1].stops != jobs[k].stops) ++acrossStops;
      }
    }
  }
  EXPECT_GT(acrossStops, 0) << checked << " jobs checked in order after another, none across a stop";
  std::atomic<int> after{0};
  for (uint64_t c = 0; c < kChannels; ++c) work.Post(c, [&] { after.fetch_add(1); });
  work.Drain();
  EXPECT_EQ(after.load(), static_cast<int>(kChannels));
}

}  // namespace
