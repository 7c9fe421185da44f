// The audio converter: made by its class on first use (a failure shows its message and is tried
// again next time), ADPCM to WAVE with the SDK's decoder, WAVE to ADPCM with the matching encoder
// (a round trip keeps the speech), and the paths it refuses.
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "AdoDatabase.h"
#include "AudioConverter.h"
#include "ControlFiles.h"
#include "VoiceMail.h"
#include "db_fixture.h"
#include "platform/db/db.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "registry_read.h"
#include "session_fixture.h"
#include "voicemail/voice_convert.h"

namespace agentcontrol {
namespace {

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteFile(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

// Two tones with a slow swell, as speech-like as a test needs.
std::vector<int16_t> Tones(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 8000.0;
    const double envelope = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
    s[i] = static_cast<int16_t>(envelope * (7000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1250 * t)));
  }
  return s;
}

double SnrDb(const std::vector<int16_t>& original, const std::vector<int16_t>& decoded) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < original.size(); ++i) {
    signal += static_cast<double>(original[i]) * original[i];
    const double e = static_cast<double>(original[i]) - decoded[i];
    noise += e * e;
  }
  return 10 * std::log10(signal / std::max(noise, 1.0));
}

class Converter : public SessionFixture {
 protected:
  void Serve() {
    UseDirAsPageFolder();
    ASSERT_EQ(box_->RegisterClass("", CLSID_AudioConverter,
                                  [](REFIID iid, void** out) { return com::Creator<CAudioConverter>(iid, out); }),
              S_OK);
  }
  bool Run(const char* member, const std::filesystem::path& source, const std::filesystem::path& destination) {
    return Bool(member, {T(source.string()), T(destination.string())});
  }
};

TEST_F(Converter, CreationFailureShowsItsMessageAndIsTriedAgain) {
  const auto adpcm = dir_ / "in.adpcm";
  WriteFile(adpcm, {0x12, 0x34});
  EXPECT_FALSE(Run("Adpcm2Wav", adpcm, dir_ / "out.wav"));
  EXPECT_EQ(MessageTexts(), (std::vector<std::string>{kConverterCreateFailed}));
  Serve();
  EXPECT_TRUE(Run("Adpcm2Wav", adpcm, dir_ / "out.wav"));
  EXPECT_EQ(MessageTexts().size(), 1u);
  // No session is needed.
  EXPECT_FALSE(Dlg().LoggedOn());
}

TEST_F(Converter, AdpcmToWaveDecodesAsTheSdkDoes) {
  Serve();
  std::mt19937 random(7);
  std::vector<uint8_t> adpcm(600);
  for (uint8_t& b : adpcm) b = static_cast<uint8_t>(random());
  WriteFile(dir_ / "in.adpcm", adpcm);
  ASSERT_TRUE(Run("Adpcm2Wav", dir_ / "in.adpcm", dir_ / "out.wav"));
  const std::vector<uint8_t> wave = ReadFile(dir_ / "out.wav");
  ASSERT_EQ(wave.size(), 44 + 4 * adpcm.size());
  uint8_t header[vexacom::kPcmHeaderBytes];
  vexacom::PcmWaveHeader(static_cast<uint32_t>(wave.size()), header);
  EXPECT_TRUE(std::equal(header, header + sizeof header, wave.begin()));
  // The SDK's converter on the same bytes as one chunk.
  std::vector<uint8_t> out(4 * adpcm.size());
  vexacom::ConversionBlock block;
  block.input = adpcm.data();
  block.inputLength = static_cast<int32_t>(adpcm.size());
  block.output = out.data();
  block.outputCapacity = static_cast<int32_t>(out.size());
  block.phase = vexacom::kConvertFirst;
  ASSERT_EQ(vexacom::ConvertAdpcmChunk(&block), 1);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), wave.begin() + 44));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "out.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Converter, RoundTripKeepsTheSignal) {
  Serve();
  const std::vector<int16_t> tones = Tones(8000);
  WriteFile(dir_ / "in.wav", PcmWaveImage(tones));
  ASSERT_TRUE(Run("Wav2Adpcm", dir_ / "in.wav", dir_ / "mid.adpcm"));
  EXPECT_EQ(ReadFile(dir_ / "mid.adpcm").size(), tones.size() / 2);
  ASSERT_TRUE(Run("Adpcm2Wav", dir_ / "mid.adpcm", dir_ / "out.wav"));
  std::vector<int16_t> back;
  const std::vector<uint8_t> wave = ReadFile(dir_ / "out.wav");
  ASSERT_TRUE(ParsePcmWave(wave.data(), wave.size(), &back));
  ASSERT_EQ(back.size(), tones.size());
  EXPECT_GT(SnrDb(tones, back), 20.0);
}

TEST_F(Converter, FilesOutsideThePageFolderOrThroughALinkAreRefused) {
  Serve();
  const std::vector<int16_t> tones = Tones(100);
  WriteFile(dir_ / "in.wav", PcmWaveImage(tones));
  WriteFile(dir_ / "in.vm", EncodeAdpcm(tones));
  std::vector<uint8_t> stereo = PcmWaveImage(tones);
  stereo[22] = 2;  // channels
  WriteFile(dir_ / "stereo.wav", stereo);
  const std::filesystem::path outside = dir_.string() + ".outside";
  std::filesystem::create_directories(outside);
  { std::ofstream(outside / "important.txt") << "keep"; }
  WriteFile(outside / "in.wav", PcmWaveImage(tones));
  std::filesystem::create_symlink(outside / "important.txt", dir_ / "link.adpcm");
  std::filesystem::create_symlink(outside / "in.wav", dir_ / "link.wav");
  std::filesystem::create_symlink(outside, dir_ / "folder-link");
  std::filesystem::create_hard_link(outside / "important.txt", dir_ / "hard.wav");
  std::filesystem::create_hard_link(outside / "in.wav", dir_ / "hard-in.wav");
  std::filesystem::create_directories(dir_ / "sub");
  const std::string in = (dir_ / "in.wav").string(), vm = (dir_ / "in.vm").string();
  struct Case {
    const char* member;
    std::string source, destination;
  };
  const Case cases[] = {
      {"Adpcm2Wav", vm, (outside / "important.txt").string()},  // elsewhere
      {"Wav2Adpcm", in, (outside / "important.txt").string()},
      {"Wav2Adpcm", in, (outside / "new.adpcm").string()},
      {"Adpcm2Wav", "/etc/hostname", (dir_ / "a.wav").string()},  // a system file as the source
      {"Wav2Adpcm", (outside / "in.wav").string(), (dir_ / "a.adpcm").string()},
      {"Wav2Adpcm", (dir_ / "sub" / ".." / "in.wav").string(), (dir_ / "a.adpcm").string()},
      {"Wav2Adpcm", in, (dir_ / "sub" / ".." / ".." / "a.adpcm").string()},
      {"Wav2Adpcm", in, "../a.adpcm"},
      {"Wav2Adpcm", in, (dir_ / "link.adpcm").string()},  // a link is never followed
      {"Wav2Adpcm", (dir_ / "link.wav").string(), (dir_ / "a.adpcm").string()},
      {"Wav2Adpcm", in, (dir_ / "folder-link" / "important.txt").string()},
      {"Wav2Adpcm", in, (dir_ / "folder-link" / "new.adpcm").string()},
      {"Adpcm2Wav", vm, (dir_ / "hard.wav").string()},  // another name of a file outside
      {"Wav2Adpcm", (dir_ / "hard-in.wav").string(), (dir_ / "a.adpcm").string()},
      {"Wav2Adpcm", in, (dir_ / "sub").string()},
      {"Wav2Adpcm", (dir_ / "stereo.wav").string(), (dir_ / "a.adpcm").string()},  // not 16-bit mono 8 kHz
      {"Wav2Adpcm", (dir_ / "missing.wav").string(), (dir_ / "a.adpcm").string()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Bool(c.member, {T(c.source), T(c.destination)}))
        << c.member << " " << c.source << " → " << c.destination;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a.adpcm"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a.wav"));
  EXPECT_FALSE(std::filesystem::exists(outside / "new.adpcm"));
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "a.adpcm"));
  std::string kept;
  std::ifstream(outside / "important.txt") >> kept;
  EXPECT_EQ(kept, "keep");
  std::ifstream log(dir_ / kLogFileName);
  const std::string logText{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  EXPECT_NE(logText.find("Adpcm2Wav() failed: \"/etc/hostname\" lies outside the page folder"),
            std::string::npos);
  // Relative names are taken from the folder.
  EXPECT_TRUE(Bool("Wav2Adpcm", {T("in.wav"), T("sub/a.adpcm")}));
  EXPECT_EQ(ReadFile(dir_ / "sub" / "a.adpcm"), EncodeAdpcm(tones));
  std::filesystem::remove_all(outside);
}

// Whatever a page passes, the names it gives lie in the page folder, apart from the control's
// phone books: the book keeps its rows and is never read either.
TEST_F(Converter, ThePhoneBookStaysAWorkingBook) {
  Serve();
  const auto root = dir_ / "root";
  const auto books = root / "vexaagentcontrol", pages = root / "vexaagentpages";
  std::filesystem::create_directories(books);
  std::filesystem::create_directories(pages);
  ::setenv("VX_DATA_ROOT", root.c_str(), 1);
  SetPageFolder("");
  SetPhoneBookFolder(books.string());
  const std::string book = (books / "pb.db").string();
  ASSERT_EQ(vxtest::RunSql(book, "CREATE TABLE book(name TEXT, tel BIGINT);"
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
                                 " INSERT INTO book SELECT 'n' || i, 13800000000 + i FROM n;"),
            "");
  const std::vector<uint8_t> adpcm(4096, 0x5A);
  WriteFile(books / "in.vm", adpcm);
  WriteFile(pages / "in.vm", adpcm);
  const std::string hostile[] = {book, "\\VexaAgentControl\\pb.db", "C:\\VEXAAGENTCONTROL\\PB.DB",
                                 "../vexaagentcontrol/pb.db", (pages / ".." / "vexaagentcontrol" / "pb.db").string()};
  for (const std::string& name : hostile) {
    EXPECT_FALSE(Run("Adpcm2Wav", "in.vm", name)) << name;
    EXPECT_FALSE(Run("Wav2Adpcm", name, "copy.adpcm")) << name;
  }
  // The page's own "pb.db" is a file of the page folder.
  EXPECT_TRUE(Run("Adpcm2Wav", "in.vm", "pb.db"));
  EXPECT_EQ(std::filesystem::file_size(pages / "pb.db"), 44u + 4 * adpcm.size());
  EXPECT_FALSE(std::filesystem::exists(pages / "copy.adpcm"));

  auto conn = platform::db::MakeConnection({books.string()});
  ASSERT_TRUE(conn->Open("sqlite:pb.db"));
  auto rows = conn->Execute("SELECT count(*) FROM book");
  ASSERT_NE(rows, nullptr) << conn->Errors().front();
  EXPECT_EQ(rows->Collect(0).integer, 20000);
  conn->Close();
  SetPhoneBookFolder("");
  ::unsetenv("VX_DATA_ROOT");
}

// ADPCM to WAVE makes a file four times larger: a page that converts each result again stops at
// the bound of a file; the bound of the folder stops many files; a file the control did not make
// is never replaced, one it made is. Each refusal is logged with its reason.
TEST_F(Converter, WhatAPageWritesIsBounded) {
  Serve();
  // The log beside the folder, whose room it would take.
  SetLogPath((dir_.parent_path() / (dir_.filename().string() + ".log")).string());
  std::filesystem::remove(dir_ / kLogFileName);
  ::setenv("VX_AGENT_PAGE_FILE_MB", "1", 1);
  WriteFile(dir_ / "chain0", std::vector<uint8_t>(4096, 0x5A));
  int made = 0;
  for (int i = 0; i < 8; ++i) {
    if (!Run("Adpcm2Wav", "chain" + std::to_string(i), "chain" + std::to_string(i + 1))) break;
    ++made;
    ASSERT_LE(std::filesystem::file_size(dir_ / ("chain" + std::to_string(made))), 1u << 20);
  }
  EXPECT_EQ(made, 3);  // 16 428, 65 756 and 263 068 bytes; the next would be 1 052 316
  EXPECT_FALSE(std::filesystem::exists(dir_ / "chain4"));
  for (int i = 0; i <= 3; ++i) std::filesystem::remove(dir_ / ("chain" + std::to_string(i)));

  // 100 000 bytes of ADPCM give 400 044 bytes of WAVE: two fit beside the source in 1 MiB.
  ::setenv("VX_AGENT_PAGE_FOLDER_MB", "1", 1);
  WriteFile(dir_ / "seed", std::vector<uint8_t>(100000, 0x33));
  EXPECT_TRUE(Run("Adpcm2Wav", "seed", "copy0"));
  EXPECT_TRUE(Run("Adpcm2Wav", "seed", "copy1"));
  EXPECT_FALSE(Run("Adpcm2Wav", "seed", "copy2"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "copy2"));
  EXPECT_TRUE(Run("Adpcm2Wav", "seed", "copy1"));  // made by the control: replaced in its room
  WriteFile(dir_ / "mine.wav", {1, 2, 3});
  EXPECT_FALSE(Run("Adpcm2Wav", "seed", "mine.wav"));
  EXPECT_EQ(ReadFile(dir_ / "mine.wav"), (std::vector<uint8_t>{1, 2, 3}));
  ::unsetenv("VX_AGENT_PAGE_FILE_MB");
  ::unsetenv("VX_AGENT_PAGE_FOLDER_MB");

  std::ifstream log(LogPath());
  const std::string logText{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
  for (const std::string& line :
       {std::string("Adpcm2Wav() failed: \"chain4\" would be 1052316 bytes, more than a file of the page folder "
                    "may hold (1048576 bytes)"),
        "Adpcm2Wav() failed: the page folder " + dir_.string() + " has no room for \"copy2\" (400044 bytes)",
        std::string("Adpcm2Wav() failed: \"mine.wav\" cannot be written: it exists and the control did not make it")}) {
    EXPECT_NE(logText.find(line), std::string::npos) << line << "\n" << logText;
  }
  std::filesystem::remove(LogPath());
}

// A page that passes long names over and over: each refusal quotes the start of the name, and the
// log keeps to its size, its older lines moved to one previous file.
TEST_F(Converter, RefusedLongNamesKeepTheLogBounded) {
  Serve();
  ::setenv("VX_AGENT_LOG_KB", "16", 1);
  WriteFile(dir_ / "in.vm", {0x12, 0x34});
  const std::string name(256 << 10, 'n');
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(Bool("Adpcm2Wav", {T(name), T("out.wav")}));
    EXPECT_FALSE(Bool("Adpcm2Wav", {T("in.vm"), T(name)}));
  }
  for (int i = 0; i < 200; ++i)
    EXPECT_FALSE(Bool("Adpcm2Wav", {T("missing" + std::to_string(i)), T("out.wav")}));
  // A line end in a name cannot start a line of its own.
  EXPECT_FALSE(Bool("Adpcm2Wav", {T("missing\n2020-01-01 00:00:00   forged"), T("out.wav")}));
  ::unsetenv("VX_AGENT_LOG_KB");
  const std::filesystem::path log = dir_ / kLogFileName, previous = log.string() + ".1";
  ASSERT_TRUE(std::filesystem::exists(previous));
  EXPECT_LE(std::filesystem::file_size(log), 16u << 10);
  EXPECT_LE(std::filesystem::file_size(previous), 16u << 10);
  size_t quoted = 0;
  std::string line, last;
  for (const auto& file : {previous, log}) {
    std::ifstream in(file);
    while (std::getline(in, line)) {
      EXPECT_LE(line.size(), 22 + kMaxLogLine);
      EXPECT_NE(line.rfind("2020-01-01 00:00:00   forged", 0), 0u) << line;
      if (line.find("\"" + std::string(kMaxQuoted, 'n') + "...\" (262144 bytes)") != std::string::npos)
        ++quoted;
      last = line;
    }
  }
  EXPECT_EQ(quoted, 6u);
  EXPECT_NE(last.find("\"missing\\x0A2020-01-01 00:00:00   forged\" cannot be read"), std::string::npos)
      << last;
}

// Two controls writing at once: the room one was given is taken the moment its file is made, so
// the other cannot have it as well; converters on several threads never pass the folder's bound.
TEST_F(Converter, WritersAtOnceKeepWithinTheFolder) {
  Serve();
  SetLogPath((dir_.parent_path() / (dir_.filename().string() + ".log")).string());
  std::filesystem::remove(dir_ / kLogFileName);
  ::setenv("VX_AGENT_PAGE_FOLDER_MB", "1", 1);
  PageFile first, second;
  std::string error;
  ASSERT_TRUE(first.OpenDestination("first.wav", 600000, &error)) << error;
  EXPECT_EQ(std::filesystem::file_size(dir_ / "first.wav"), 600000u);
  EXPECT_FALSE(second.OpenDestination("second.wav", 600000, &error));
  EXPECT_NE(error.find("has no room for \"second.wav\""), std::string::npos) << error;
  first.RemoveIfCreated();
  first.Close();

  // 50 000 bytes of ADPCM give 200 044 bytes of WAVE: four fit beside the source in 1 MiB.
  WriteFile(dir_ / "seed", std::vector<uint8_t>(50000, 0x33));
  std::atomic<int> made{0};
  std::vector<std::thread> controls;
  for (int c = 0; c < 4; ++c) {
    controls.emplace_back([&, c] {
      com::ComPtr<IAudioConverter> converter;
      ASSERT_EQ(com::Creator<CAudioConverter>(IID_IAudioConverter, converter.PutVoid()), S_OK);
      for (int i = 0; i < 5; ++i) {
        const std::string out = (dir_ / ("w" + std::to_string(c) + "-" + std::to_string(i))).string();
        if (converter->Adpcm2Wav(com::Bstr::FromAnsi(out).Get(),
                                 com::Bstr::FromAnsi((dir_ / "seed").string()).Get()) == S_OK)
          ++made;
      }
    });
  }
  for (std::thread& t : controls) t.join();
  ::unsetenv("VX_AGENT_PAGE_FOLDER_MB");
  EXPECT_EQ(made, 4);
  EXPECT_LE(PageFolderUsage(), 1u << 20);
  std::filesystem::remove(LogPath());
}

// The deliverable registers the converter's class and serves it: made through the registry.
TEST(ConverterClass, MadeFromTheRegisteredModule) {
  vxtest::TempRegistry registry;
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  const std::string key = "CLSID\\" + platform::com::GuidToString(CLSID_AudioConverter);
  ASSERT_EQ(platform::com::RegisterServerModule(VEXAAGENTCONTROL_SO, true), S_OK);
  EXPECT_EQ(vxtest::Value(key + "\\InprocServer32", nullptr), VEXAAGENTCONTROL_SO);
  {
    com::ComPtr<IAudioConverter> converter;
    ASSERT_EQ(CreateAudioConverter(converter.GetAddressOf()), S_OK);
    // The module's files lie in the page folder below the data root.
    const auto root = std::filesystem::temp_directory_path() / ("vxconv." + std::to_string(::getpid()));
    const auto dir = root / "vexaagentpages";
    std::filesystem::create_directories(dir);
    ::setenv("VX_DATA_ROOT", root.c_str(), 1);
    WriteFile(dir / "in.adpcm", {0x11, 0x22, 0x33});
    EXPECT_EQ(converter->Adpcm2Wav(com::Bstr::FromAnsi((dir / "out.wav").string()).Get(),
                                   com::Bstr::FromAnsi((dir / "in.adpcm").string()).Get()),
              S_OK);
    EXPECT_EQ(std::filesystem::file_size(dir / "out.wav"), 44u + 12u);
    ::unsetenv("VX_DATA_ROOT");
    std::filesystem::remove_all(root);
  }
  ASSERT_EQ(platform::com::RegisterServerModule(VEXAAGENTCONTROL_SO, false), S_OK);
  EXPECT_FALSE(vxtest::KeyExists(key));
  CoUninitialize();
}

TEST(WaveParser, ChunksAndTruncation) {
  const std::vector<int16_t> tones = Tones(10);
  std::vector<uint8_t> image = PcmWaveImage(tones);
  std::vector<int16_t> samples;
  ASSERT_TRUE(ParsePcmWave(image.data(), image.size(), &samples));
  EXPECT_EQ(samples, tones);
  // An odd-sized chunk before the format is skipped with its pad byte.
  std::vector<uint8_t> extra(image.begin(), image.begin() + 12);
  for (char b : std::string("LIST\x03\0\0\0abc\0", 12)) extra.push_back(static_cast<uint8_t>(b));
  extra.insert(extra.end(), image.begin() + 12, image.end());
  ASSERT_TRUE(ParsePcmWave(extra.data(), extra.size(), &samples));
  EXPECT_EQ(samples, tones);
  // A data length past the end takes what is there; a chunk past the end is refused.
  ASSERT_TRUE(ParsePcmWave(image.data(), image.size() - 4, &samples));
  EXPECT_EQ(samples.size(), tones.size() - 2);
  std::vector<uint8_t> broken = image;
  broken[16] = 0xFF;  // fmt length
  EXPECT_FALSE(ParsePcmWave(broken.data(), broken.size(), &samples));
  EXPECT_FALSE(ParsePcmWave(image.data(), 11, &samples));
}

}  // namespace
}  // namespace agentcontrol
