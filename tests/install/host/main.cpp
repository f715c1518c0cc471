// A host that sees only the installed package.
#include <Platform/MediaClient/interface/TamrelMediaClient.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main() {
  Tamrel::SearchMediaClient* client = nullptr;
  if (Tamrel::CreateSearchMediaClient(client) != 0 || client == nullptr) return 1;
  if (client->GetClientType() != 2 || client->GetMediaId() == 0) return 2;
  if (client->Start() != Tamrel::kErrNotOpen) return 3;
  delete client;

  Tamrel::PreviewMediaClient* preview = nullptr;
  if (Tamrel::CreatePreviewMediaClient(preview) != 0 || preview == nullptr) return 4;
  if (preview->GetClientType() != 4 || preview->GetMediaId() == 0) return 5;
  delete preview;

  // A record with one end value extension record.
  std::vector<uint8_t> bytes(sizeof(Tamrel::Stream) + 6 + 10, 0);
  auto* s = reinterpret_cast<Tamrel::Stream*>(bytes.data());
  s->headerLength = 109;
  s->extensionLength = 16;
  uint8_t* block = bytes.data() + 109;
  block[0] = 1;
  block[6] = 5;
  block[8] = 10;
  block[12] = 42;
  const Tamrel::ExtensionRecord* r = Tamrel::FindExtension(s, Tamrel::kExtensionEndValue);
  if (r == nullptr || Tamrel::GetEndValue(s) != 42) return 6;
  std::puts("package host ok");
  return 0;
}
