// The client factories under memory exhaustion: whichever allocation made
// while a client is built fails, the factory answers 102, leaves the
// caller's pointer as it was and lets no exception out; once nothing
// fails it makes a working client.
//
// This program replaces the global allocation functions so that a test can
// make the n-th allocation of the calling thread fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "PreviewMediaClient.h"
#include "ResultCodes.h"
#include "SearchMediaClient.h"

namespace {

// Allocations of this thread left before the one that fails; 0: none fails.
thread_local int allocationsBeforeFailure = 0;
thread_local bool allocationFailed = false;

void* Allocate(std::size_t size) {
  if (allocationsBeforeFailure > 0 && --allocationsBeforeFailure == 0) {
    allocationFailed = true;
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

// Runs the factory with the n-th allocation failing (none when n is 0);
// true when that allocation was reached.
template <typename Factory>
bool WithFailingAllocation(int n, Factory&& factory) {
  allocationFailed = false;
  allocationsBeforeFailure = n;
  struct Disarm {
    ~Disarm() { allocationsBeforeFailure = 0; }
  } disarm;
  factory();
  return allocationFailed;
}

void* AllocateOrThrow(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace Tamrel {
namespace {

struct FactoryCase {
  const char* name;
  // Makes a client with the n-th allocation failing; on success checks and
  // destroys it. Tells whether the failing allocation was reached.
  std::function<int(int n, bool& failed, bool& pointerTouched)> create;
};

int MakeSearch(int n, bool& failed, bool& touched) {
  SearchMediaClient* const sentinel = reinterpret_cast<SearchMediaClient*>(0x1);
  SearchMediaClient* client = sentinel;
  int result = -1;
  failed = WithFailingAllocation(n, [&] { result = CreateSearchMediaClient(client); });
  touched = client != sentinel;
  if (result == kOk && touched) {
    // A working client: it answers for itself.
    EXPECT_EQ(client->GetClientType(), 2);
    delete client;
  }
  return result;
}

int MakePreview(int n, bool& failed, bool& touched) {
  PreviewMediaClient* const sentinel = reinterpret_cast<PreviewMediaClient*>(0x1);
  PreviewMediaClient* client = sentinel;
  int result = -1;
  failed = WithFailingAllocation(n, [&] { result = CreatePreviewMediaClient(client); });
  touched = client != sentinel;
  if (result == kOk && touched) {
    EXPECT_EQ(client->GetClientType(), 4);
    delete client;
  }
  return result;
}

class FactoryUnderExhaustion : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(FactoryUnderExhaustion, AnswersNoMemoryForEveryFailingAllocation) {
  for (int n = 1; n < 200; ++n) {
    int result = -1;
    bool failed = false;
    bool touched = false;
    try {
      result = GetParam().create(n, failed, touched);
    } catch (const std::bad_alloc&) {
      ADD_FAILURE() << "allocation " << n << " failed and the exception left the factory";
      continue;
    }
    if (!failed) {
      // The client needs fewer than n allocations: it was made.
      EXPECT_EQ(result, kOk) << "with nothing failing";
      EXPECT_TRUE(touched);
      EXPECT_GT(n, 1) << "the factory made no allocation at all";
      return;
    }
    EXPECT_EQ(result, kErrNoMemory) << "allocation " << n;
    EXPECT_FALSE(touched) << "allocation " << n << ": the pointer was written on failure";
  }
  ADD_FAILURE() << "the client still failed with 200 allocations available";
}

INSTANTIATE_TEST_SUITE_P(Clients, FactoryUnderExhaustion,
                         ::testing::Values(FactoryCase{"search", MakeSearch}, FactoryCase{"preview", MakePreview}),
                         [](const ::testing::TestParamInfo<FactoryCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tamrel
