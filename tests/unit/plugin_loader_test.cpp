// The plug-in loader over directories of small test modules (built and laid
// out by tests/loader_modules): which files it loads, in which order, which
// classes it registers, and the instances it makes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "AudioDecoder.h"
#include "Codec.h"
#include "LoaderModuleIds.h"
#include "PixelFormat.h"
#include "Plugin.h"
#include "PluginLoader.h"
#include "PluginModule.h"
#include "Stream.h"
#include "SystemProbe.h"
#include "VideoDecoder.h"

namespace Tamrel {
namespace {

using namespace LoaderModules;

std::wstring ModuleDir(const std::string& sub) {
  const std::string path = std::string(TAMREL_LOADER_MODULE_ROOT) + "/" + sub;
  return std::wstring(path.begin(), path.end());
}

// Plug-in instances are destroyed the way their owners do it: Shutdown, then
// the virtual destructor; always before the loader that made them.
struct PluginDeleter {
  void operator()(Plugin* p) const {
    p->Shutdown();
    delete p;
  }
};
using PluginPtr = std::unique_ptr<Plugin, PluginDeleter>;

// Which test class an instance is, told by the codec type it accepts.
enum class Kind { kNone, kAlpha, kBeta, kGamma, kOther };

Kind KindOf(Plugin* p) {
  if (p == nullptr) return Kind::kNone;
  Codec* codec = p->AsCodec();
  if (codec == nullptr) return Kind::kOther;
  if (codec->Accepts(kAlphaCodec, kDecoderKindVideo)) return Kind::kAlpha;
  if (codec->Accepts(kBetaCodec, kDecoderKindAudio)) return Kind::kBeta;
  if (codec->Accepts(kGammaCodec, kDecoderKindVideo)) return Kind::kGamma;
  return Kind::kNone;
}

class PluginLoaderTest : public ::testing::Test {
 protected:
  int Load(const std::wstring& dir, const Guid& type = kCodecPluginTypeId) {
    EXPECT_EQ(loader.SetDir(dir, L""), 0);
    return loader.LoadFromTypeId(type);
  }
  // The classes in registration order, one instance of each made and dropped.
  std::vector<Kind> Classes() {
    std::vector<Kind> kinds;
    for (size_t i = 0; i < loader.GetPluginCount(); ++i) kinds.push_back(KindOf(PluginPtr(loader.NewPlugin(i)).get()));
    return kinds;
  }
  PluginLoader loader;
};

TEST_F(PluginLoaderTest, RegistersTheCodecClassesInModuleNameOrder) {
  ASSERT_EQ(Load(ModuleDir("good")), 0);
  EXPECT_EQ(loader.GetPluginCount(), 3u);
  // a_single before b_codecs; within a module, its own order; the class
  // of the other plug-in type is left out.
  EXPECT_EQ(Classes(), (std::vector<Kind>{Kind::kGamma, Kind::kAlpha, Kind::kBeta}));
}

TEST_F(PluginLoaderTest, AnotherTypeIdRegistersOnlyItsClasses) {
  ASSERT_EQ(Load(ModuleDir("good"), kOtherType), 0);
  EXPECT_EQ(loader.GetPluginCount(), 1u);
  EXPECT_EQ(Classes(), std::vector<Kind>{Kind::kOther});
  EXPECT_EQ(loader.NewPlugin(kAlphaClass), nullptr);
}

TEST_F(PluginLoaderTest, NewPluginByClassIdAndByIndex) {
  ASSERT_EQ(Load(ModuleDir("good")), 0);
  struct ById {
    Guid classId;
    Kind kind;
  } byId[] = {
      {kAlphaClass, Kind::kAlpha},
      {kBetaClass, Kind::kBeta},
      {kGammaClass, Kind::kGamma},
      {kOtherClass, Kind::kNone},   // registered under another type
      {kDeltaClass, Kind::kNone},   // its module has another ABI version
      {kAlphaCodec, Kind::kNone},   // a codec type, not a class
      {Guid(), Kind::kNone},
  };
  for (const ById& c : byId) {
    PluginPtr p(loader.NewPlugin(c.classId));
    const std::wstring text = c.classId.ToString();
    EXPECT_EQ(KindOf(p.get()), c.kind) << std::string(text.begin(), text.end());
    if (c.kind == Kind::kNone) { EXPECT_EQ(p, nullptr); }
  }
  for (size_t index : {size_t(3), size_t(4), SIZE_MAX}) EXPECT_EQ(loader.NewPlugin(index), nullptr) << index;

  // Every call makes a new instance.
  PluginPtr first(loader.NewPlugin(kAlphaClass));
  PluginPtr second(loader.NewPlugin(size_t(1)));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(KindOf(second.get()), Kind::kAlpha);
}

TEST_F(PluginLoaderTest, InstancesWorkThroughTheirInterfaces) {
  ASSERT_EQ(Load(ModuleDir("good")), 0);
  {
    PluginPtr alpha(loader.NewPlugin(kAlphaClass));
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->GetError(), 0);
    Codec* codec = alpha->AsCodec();
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->AsAudioDecoder(), nullptr);
    VideoDecoder* video = codec->AsVideoDecoder();
    ASSERT_NE(video, nullptr);
    EXPECT_NE(video->SupportsFormat(kPixelFormatGray8), 0);
    EXPECT_EQ(video->SupportsFormat(kPixelFormatI420), 0);
    const uint8_t input[3] = {0x7E, 1, 2};
    const int32_t size[2] = {4, 2};
    uint8_t picture[10] = {};
    uint32_t length = 0;
    ASSERT_EQ(video->DecodeFrame(input, 3, size, kKeyFrame, picture, sizeof(picture), &length, kPixelFormatGray8), 0);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(picture[7], 0x7E);
    EXPECT_EQ(picture[8], 0);  // nothing past the picture
  }
  {
    PluginPtr beta(loader.NewPlugin(kBetaClass));
    ASSERT_NE(beta, nullptr);
    Codec* codec = beta->AsCodec();
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->AsVideoDecoder(), nullptr);
    AudioDecoder* audio = codec->AsAudioDecoder();
    ASSERT_NE(audio, nullptr);
    EXPECT_NE(audio->IsReady(), 0);
    AudioRawDesc desc;
    const uint8_t input[4] = {1, 2, 3, 4};
    uint8_t pcm[4] = {};
    uint32_t length = 0;
    ASSERT_EQ(audio->DecodeFrame(input, 4, pcm, sizeof(pcm), &length, &desc), 0);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(pcm[3], 4);
    // The descriptor is packed: compare copies, not references to its fields.
    EXPECT_EQ(uint16_t(desc.channels), 2);
    EXPECT_EQ(uint32_t(desc.sampleRate), 8000u);
  }
  {
    ASSERT_EQ(loader.GetPluginCount(), 3u);
    PluginLoader others;
    others.SetDir(ModuleDir("good"), L"");
    ASSERT_EQ(others.LoadFromTypeId(kOtherType), 0);
    PluginPtr other(others.NewPlugin(kOtherClass));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->AsCodec(), nullptr);
  }
}

// Only regular files with the module suffix directly in the directory are
// loaded: the symbolic link (Linux), the module inside sub.SUFFIX/, the module
// without the suffix and the module of another ABI version in mixed/ all
// offer Gamma or Delta.
TEST_F(PluginLoaderTest, NoiseBesideAModuleIsSkipped) {
  ASSERT_EQ(Load(ModuleDir("mixed")), 0);
  EXPECT_EQ(Classes(), (std::vector<Kind>{Kind::kAlpha, Kind::kBeta}));
  EXPECT_EQ(loader.NewPlugin(kGammaClass), nullptr);
  EXPECT_EQ(loader.NewPlugin(kDeltaClass), nullptr);
}

// The directory's wide name reaches the system unchanged: UTF-8 on Linux,
// UTF-16 on Windows, where U+1F600 is a surrogate pair.
TEST_F(PluginLoaderTest, LoadsFromADirectoryWithANameBeyondAscii) {
  ASSERT_EQ(Load(ModuleDir("") + L"unicode-\u00E9\u65E5\U0001F600"), 0);
  EXPECT_EQ(Classes(), (std::vector<Kind>{Kind::kAlpha, Kind::kBeta}));
}

// The suffix in capitals names a module only where file names ignore letter
// case: on Windows, not on Linux.
TEST_F(PluginLoaderTest, SuffixInCapitalsIsAModuleOnlyOnWindows) {
#if defined(_WIN32)
  ASSERT_EQ(Load(ModuleDir("upper")), 0);
  EXPECT_EQ(Classes(), (std::vector<Kind>{Kind::kAlpha, Kind::kBeta}));
#else
  EXPECT_NE(Load(ModuleDir("upper")), 0);
  EXPECT_EQ(loader.GetPluginCount(), 0u);
#endif
}

// A symbolic link to a module is never loaded, though its name has the
// suffix and its target is a module.
TEST(PluginLoaderLinks, ASymbolicLinkToAModuleIsNotLoaded) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(TAMREL_LOADER_MODULE_ROOT) / "link-only";
  fs::remove_all(dir);
  ASSERT_TRUE(fs::create_directories(dir));
  const std::string link = (dir / ("a_link" TAMREL_MODULE_SUFFIX)).string();
  if (!::Tamrel::Test::MakeFileSymlink(TAMREL_LOADER_SINGLE_MODULE, link))
    GTEST_SKIP() << "this system cannot make a symbolic link here";
  PluginLoader loader;
  loader.SetDir(ModuleDir("link-only"), L"");
  EXPECT_NE(loader.LoadFromTypeId(kCodecPluginTypeId), 0);
  EXPECT_EQ(loader.GetPluginCount(), 0u);
  EXPECT_EQ(loader.NewPlugin(kGammaClass), nullptr);
}

struct FailingDir {
  const char* name;
  std::wstring dir;
};

void PrintTo(const FailingDir& c, std::ostream* os) { *os << c.name; }

class LoaderWithoutPlugins : public ::testing::TestWithParam<FailingDir> {};

TEST_P(LoaderWithoutPlugins, FailsAndMakesNothing) {
  PluginLoader loader;
  EXPECT_EQ(loader.SetDir(GetParam().dir, L""), 0);
  EXPECT_NE(loader.LoadFromTypeId(kCodecPluginTypeId), 0);
  EXPECT_EQ(loader.GetPluginCount(), 0u);
  EXPECT_EQ(loader.NewPlugin(size_t(0)), nullptr);
  EXPECT_EQ(loader.NewPlugin(kAlphaClass), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Directories, LoaderWithoutPlugins,
    ::testing::Values(FailingDir{"missing", ModuleDir("no-such-directory")},
                      FailingDir{"empty", ModuleDir("empty")},
                      FailingDir{"only_invalid_modules", ModuleDir("invalid")},
                      FailingDir{"empty_string", L""},
                      FailingDir{"a_module_file_not_a_directory", ModuleDir("good/a_single" TAMREL_MODULE_SUFFIX)}),
    [](const ::testing::TestParamInfo<FailingDir>& info) { return info.param.name; });

TEST(PluginLoader, WithoutSetDirLoadsNothing) {
  PluginLoader loader;
  EXPECT_NE(loader.LoadFromTypeId(kCodecPluginTypeId), 0);
  EXPECT_EQ(loader.GetPluginCount(), 0u);
}

}  // namespace
}  // namespace Tamrel
