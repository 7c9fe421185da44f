/*
 * Runs the container end to end against the toy control. The tests cover creation by ProgID with
 * an ambient colour and a sized window, snapshots, event recording with times and threads under
 * virtual time, handlers that answer by reference and re-enter the control, out arguments and
 * error text, and sound requests routed to an in-memory audio backend. Each fixture test gets a
 * temporary registry, a fresh container with default options, and the toy registered under its
 * ProgID. The registry is declared first, so it is destroyed after the container.
 */
#include "platform/ui/test_container.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "platform/audio/memory_backend.h"
#include "platform/com/automation.h"
#include "platform/ui/metrics.h"
#include "platform/ui/png.h"
#include "temp_registry.h"
#include "uitoy_control.h"

namespace platform::ui {
namespace {

constexpr char kProgId[] = "UiToyLib.UiToy";

class ContainerTest : public ::testing::Test {
 protected:
  vxtest::TempRegistry registry_;
  TestContainer c_;
  com::ComPtr<IDispatch> toy_;

  void SetUp() override {
    ASSERT_EQ(
        c_.RegisterClass(kProgId, CLSID_UiToy,
                         [](REFIID iid, void** out) { return com::CreateInstance<uitoy::CUiToy>(iid, out); }),
        S_OK);
  }
  void Make(std::optional<Rect> rect = {}) { ASSERT_EQ(c_.Create(kProgId, &toy_, rect), S_OK); }
  // at(0) throws for an event that has no arguments.
  static std::vector<int32_t> TickCounts(const std::vector<FiredEvent>& events) {
    std::vector<int32_t> out;
    for (const FiredEvent& e : events) out.push_back(e.args.at(0).Get().lVal);
    return out;
  }
};

TEST_F(ContainerTest, CreatesByProgIdWithAmbientColourAndWindow) {
  // This is set before Make because the toy reads the ambient only when its window is created.
  c_.SetAmbient(DISPID_AMBIENT_BACKCOLOR, com::Variant(static_cast<int32_t>(0x8000000F)));  // button face
  Make(Rect::FromSize(10, 20, 300, 40));
  com::Variant back;
  ASSERT_EQ(c_.Get(toy_.Get(), "BackColor", &back), S_OK);
  EXPECT_EQ(static_cast<COLORREF>(back.Get().lVal), GetSysColor(COLOR_BTNFACE));
  Window* w = c_.WindowOf(toy_.Get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Parent(), &c_.frame());
  // The requested rect reaches CreateControlWindow unchanged.
  EXPECT_EQ(w->WindowRect(), Rect::FromSize(10, 20, 300, 40));

  ASSERT_EQ(c_.Put(toy_.Get(), "Caption", com::Variant::FromUtf8("坐席 8001")), S_OK);
  // Item 1 is the label, which the toy creates with id 1.
  EXPECT_EQ(w->Item(1)->Text(), "坐席 8001");
  char dir[] = "/tmp/vxcontainerXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/toy.png";
  ASSERT_TRUE(c_.Snapshot(toy_.Get(), path));
  const std::optional<Image> shot = ReadPng(path);
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(shot->GetSize(), (Size{300, 40}));
  // The label ends at 24 or 28 depending on whether its last value is a bottom edge or a height,
  // so row 35 is past it either way.
  EXPECT_EQ(shot->At(150, 35), GetSysColor(COLOR_BTNFACE));  // the window's ambient background
  std::remove(path.c_str());
  ::rmdir(dir);

  c_.Release(toy_.Get());
  EXPECT_EQ(c_.WindowOf(toy_.Get()), nullptr);
  // Release destroyed the control's window, leaving the frame with no children.
  EXPECT_TRUE(c_.frame().Children().empty());
}

TEST_F(ContainerTest, RecordsEventsWithTimeAndThread) {
  Make();
  // The virtual clock only moves when advanced, so every event below records timeMs equal to
  // start.
  const uint64_t start = c_.clock()->NowMs();
  ASSERT_EQ(c_.Invoke(toy_.Get(), "Fire", {com::Variant(static_cast<int32_t>(2))}), S_OK);
  const DISPID fromWorker = c_.IdOf(toy_.Get(), "FireFromWorker");
  // The DISPID comes from the toy's type library; a known value lets the DISPID overload of Invoke
  // be exercised.
  ASSERT_EQ(fromWorker, 4);
  ASSERT_EQ(c_.Invoke(toy_.Get(), fromWorker, {com::Variant(static_cast<int32_t>(2))}), S_OK);
  std::vector<FiredEvent> events = c_.Events();
  ASSERT_EQ(events.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].name, "Ticked");
    EXPECT_EQ(events[i].id, 1);
    EXPECT_EQ(events[i].source, IID__IUiToyEvents);
    EXPECT_EQ(events[i].timeMs, start);
    // Fire's two events arrive on the test thread, while FireFromWorker's two arrive on its own
    // thread.
    EXPECT_EQ(events[i].onUiThread, i < 2) << i;
  }
  // Each call counts from 1, giving 1, 2, 1, 2.
  EXPECT_EQ(TickCounts(events), (std::vector<int32_t>{1, 2, 1, 2}));

  // A window timer of the control runs on the container's virtual clock.
  c_.ClearEvents();
  ASSERT_EQ(c_.Invoke(toy_.Get(), "StartTicking", {com::Variant(static_cast<int32_t>(100))}), S_OK);
  c_.Advance(1000);
  events = c_.EventsNamed("Ticked");
  // A 100 ms period over 1000 ms gives ten ticks, with the fourth at 400.
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events.back().timeMs, start + 1000);
  EXPECT_EQ(events[3].timeMs, start + 400);
  c_.Invoke(toy_.Get(), "StopTicking");
  c_.Advance(1000);
  EXPECT_EQ(c_.Events().size(), 10u);

  // Nothing is recorded once the control is let go.
  com::ComPtr<IDispatch> kept = toy_;
  // kept holds the control alive after Release has unadvised the sink.
  c_.Release(toy_.Get());
  c_.ClearEvents();
  com::CallMethod(kept.Get(), u"Fire", {com::Variant(static_cast<int32_t>(1))});
  EXPECT_TRUE(c_.Events().empty());
}

TEST_F(ContainerTest, HandlersAnswerByReferenceAndHostAnswersBoxes) {
  Make();
  // The handler runs inside the control's FireInvoke, so Ask sees the bool it writes before
  // returning.
  c_.OnEvent("Asking", [&](const FiredEvent& e, DISPPARAMS& params) {
    // The recorded argument holds the value from before the handler wrote to it.
    EXPECT_EQ(e.args.at(0).Get().boolVal, VARIANT_FALSE);
    *TestContainer::Argument(params, 0)->pboolVal = VARIANT_TRUE;
    // A handler may call back into the control.
    EXPECT_EQ(c_.Invoke(toy_.Get(), "Fire", {com::Variant(static_cast<int32_t>(1))}), S_OK);
  });
  com::Variant answer;
  ASSERT_EQ(c_.Invoke(toy_.Get(), "Ask", {}, &answer), S_OK);
  EXPECT_EQ(answer.Get().boolVal, VARIANT_TRUE);
  // Asking is recorded first, then the Ticked fired from inside its handler.
  ASSERT_EQ(c_.Events().size(), 2u);
  EXPECT_EQ(c_.Events()[1].name, "Ticked");

  // The host answers the next message box with the queued IDNO and records its text.
  c_.host().QueueMessageBoxAnswer(IDNO);
  ASSERT_EQ(c_.Invoke(toy_.Get(), "Confirm", {com::Variant::FromUtf8("挂断？")}, &answer), S_OK);
  EXPECT_EQ(answer.Get().lVal, IDNO);
  ASSERT_EQ(c_.host().MessageBoxes().size(), 1u);
  EXPECT_EQ(c_.host().MessageBoxes()[0].text, "挂断？");
}

TEST_F(ContainerTest, OutArgumentsAndFailuresReachTheCaller) {
  Make();
  com::Variant quotient(static_cast<int32_t>(0));
  com::Variant remainder;
  ASSERT_EQ(c_.Invoke(toy_.Get(), "Divide",
                      {com::Variant(static_cast<int32_t>(17)), com::Variant(static_cast<int32_t>(5)),
                       TestContainer::Ref(quotient)},
                      &remainder),
            S_OK);
  // Ref(quotient) receives 17 / 5 = 3; the return value carries 17 % 5 = 2.
  EXPECT_EQ(quotient.Get().lVal, 3);
  EXPECT_EQ(remainder.Get().lVal, 2);
  EXPECT_EQ(c_.Invoke(toy_.Get(), "Fail"), DISP_E_EXCEPTION);
  // The description comes from the error info that Fail reports.
  EXPECT_EQ(c_.LastError(), "toy failure");
  EXPECT_EQ(c_.Invoke(toy_.Get(), "NoSuchMember"), DISP_E_UNKNOWNNAME);

  // A failing factory fails the creation; an unknown ProgID is reported as such.
  const CLSID broken = com::MakeGuid("{7C4D1E1B-41B3-5C55-B7B9-1B2A0B1A0C01}");
  // Registration succeeds; the factory's failure shows up only when creating.
  ASSERT_EQ(c_.RegisterClass("UiToyLib.Broken", broken, [](REFIID, void**) { return E_OUTOFMEMORY; }), S_OK);
  com::ComPtr<IDispatch> none;
  EXPECT_EQ(c_.Create("UiToyLib.Broken", &none), E_OUTOFMEMORY);
  // No registry key exists for this ProgID, and none stays empty.
  EXPECT_EQ(c_.Create("UiToyLib.Missing", &none), CO_E_CLASSSTRING);
  EXPECT_FALSE(none);
}

TEST(ContainerSoundTest, SoundsAreRecordedAndPlayedThroughTheAudioLayer) {
  vxtest::TempRegistry registry;
  auto speaker =
      std::make_shared<audio::MemoryBackend>(std::vector<std::string>{}, std::vector<std::string>{"spk"});
  audio::ScopedBackend scopedBackend(speaker);
  TestContainer::Options options;
  // Installs PlayThroughAudio, so PlaySoundA output reaches the scoped memory backend's "spk"
  // device.
  options.playSounds = true;
  TestContainer c(options);
  ASSERT_EQ(
      c.RegisterClass(kProgId, CLSID_UiToy,
                      [](REFIID iid, void** out) { return com::CreateInstance<uitoy::CUiToy>(iid, out); }),
      S_OK);
  com::ComPtr<IDispatch> toy;
  ASSERT_EQ(c.Create(kProgId, &toy), S_OK);
  ASSERT_EQ(c.Invoke(toy.Get(), "Ring", {com::Variant::Bool(false)}), S_OK);
  ASSERT_TRUE(speaker->WaitForWrites("spk", 1, 10000));
  // 80 samples of 8-bit mono are 80 bytes, matching the toy's wave.
  EXPECT_EQ(speaker->Played("spk").size(), 80u);
  EXPECT_EQ(speaker->LastFormat("spk"), (audio::PcmFormat{8000, 1, 8}));
  ASSERT_EQ(c.Invoke(toy.Get(), "Ring", {com::Variant::Bool(true)}), S_OK);
  ASSERT_TRUE(speaker->WaitForWrites("spk", 3, 10000));  // looping
  ASSERT_EQ(c.Invoke(toy.Get(), "Quiet"), S_OK);
  const std::vector<SoundRequest> sounds = c.host().Sounds();
  // The host records every request in order, including Stop.
  ASSERT_EQ(sounds.size(), 3u);
  EXPECT_EQ(sounds[0].kind, SoundRequest::Kind::PlayOnce);
  // The sound name is the toy's resource id as text.
  EXPECT_EQ(sounds[0].sound, "201");
  EXPECT_EQ(sounds[1].kind, SoundRequest::Kind::PlayLoop);
  EXPECT_EQ(sounds[2].kind, SoundRequest::Kind::Stop);
  // Quiet's purge leaves no stream open.
  EXPECT_EQ(speaker->OpenStreams("spk"), 0);
}

}  // namespace
}  // namespace platform::ui
