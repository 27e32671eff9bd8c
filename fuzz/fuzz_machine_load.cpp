// zelk.driver on any machine: the input is a machine file or an lspci
// listing; a machine either parser accepts is booted (a refusal to boot is
// the kernel's answer, not a finding), and the kernel does what it does on
// its own: init_hardware, init_driver and publish. A client then opens every
// published card at once, checks the path it gives back, switches head 1's
// interrupt on, lets a vertical blank of every card arrive, and closes them;
// uninit_driver follows.
//
// Checked: init_hardware and init_driver answer B_OK or B_ERROR; the nodes
// are under graphics/, at most eight, at most one primary, one per served
// card; an open that fails leaves nothing behind; and, at the end, the
// driver touched only what it made, holds nothing, and the kernel recorded
// no fault.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/card_session.h"

namespace {

using zelk_fuzz::check;
using zelk_fuzz::ClientCard;
using zelk_fuzz::Session;

constexpr size_t kMaxCards = 8;

std::optional<sim::MachineDesc> parse(std::string_view text)
{
  auto toml = sim::parse_machine_toml(text, "fuzz.toml");
  if (toml)
    return std::move(*toml);
  auto listing = sim::parse_lspci(text, "fuzz.txt");
  if (listing)
    return std::move(*listing);
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::optional<sim::MachineDesc> machine =
      parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!machine)
    return 0;
  // A ROM image file names a file of the host: the fuzzer reads none, the
  // card gets a generated image of the same size instead.
  for (sim::PciDeviceDesc& device : machine->devices)
    device.rom.image_file.clear();

  std::string refused;
  std::unique_ptr<Session> session = Session::boot(*machine, &refused);
  if (!session)
    return 0;

  status_t hardware = session->devices().init_hardware();
  check(hardware == B_OK || hardware == B_ERROR, "init_hardware answered " + sim::hex0x(uint32_t(hardware)));
  status_t started = session->start();
  check(started == B_OK || started == B_ERROR, "init_driver answered " + sim::hex0x(uint32_t(started)));

  std::vector<ClientCard> cards;
  if (started == B_OK) {
    const std::vector<std::string>& nodes = session->nodes();
    check(nodes.size() <= kMaxCards, std::to_string(nodes.size()) + " nodes published");
    size_t primaries = 0;
    for (const std::string& path : nodes) {
      check(path.rfind("graphics/", 0) == 0, "published outside graphics/: " + path);
      primaries += path.rfind("graphics/-", 0) == 0;
    }
    check(primaries <= 1, "more than one card published as the primary");
    for (const sim::PciDeviceDesc& device : machine->devices) {
      std::optional<std::string> node = session->node_of(device.slot);
      if (!node)
        continue;
      ClientCard card;
      card.path = *node;
      card.slot = device.slot;
      cards.push_back(card);
    }
    check(cards.size() == nodes.size(), "a published node names no card of the machine");
  }

  for (ClientCard& card : cards) {
    if (!session->open(card)) {
      check(session->kernel().faults().empty(),
            "a failed open of " + card.path + " left faults:\n" + session->kernel().fault_text());
      continue;
    }
    char path[32];
    std::memset(path, 0, sizeof(path));
    card_device_path_request request{CARD_REQUEST_MAGIC, path};
    check(session->team().ioctl(card.fd, CARD_GET_DEVICE_PATH, &request, sizeof(request)) == B_OK &&
              card.path == path,
          "CARD_GET_DEVICE_PATH of " + card.path + " gave \"" + std::string(path, strnlen(path, 32)) + "\"");
    card_vblank_request vblank{};
    vblank.magic = CARD_REQUEST_MAGIC;
    vblank.enable = 1;
    check(session->team().ioctl(card.fd, CARD_SET_VBLANK_INTERRUPT, &vblank, sizeof(vblank)) == B_OK,
          "CARD_SET_VBLANK_INTERRUPT failed on " + card.path);
  }
  for (ClientCard& card : cards)
    if (card.fd >= 0)
      session->vertical_blank(card.slot, 0);
  for (ClientCard& card : cards)
    session->close(card);
  session->finish();
  return 0;
}
