// Vertical-blank interrupts of the card's two heads: the register routines
// that test, acknowledge, enable and disable them, and the handler that
// wakes every thread waiting on the card's vertical-blank semaphore.

#include "driver.h"

// ---- Interrupt registers, by byte offset from the register base ----------

enum : uint32_t {
  // Master enable: 1 switches the card's interrupts on, 0 off. Write only.
  REG_INTR_ENABLE = 0x000140,
  // Head 1 status: bit 0 a pending vertical blank; write 1 to clear.
  REG_CRTC1_INTR_STATUS = 0x600100,
  // Head 1 enable: bit 0 the vertical-blank interrupt; other bits kept.
  REG_CRTC1_INTR_ENABLE = 0x600140,
  REG_CRTC2_INTR_STATUS = 0x602100,  // head 2, as head 1
  REG_CRTC2_INTR_ENABLE = 0x602140,
};

enum : uint32_t {
  INTR_VBLANK = 0x1,  // bit 0 of a status or enable register
  // What a read of the aperture gets when no card answers it: memory
  // decoding off, or the card gone from the bus.
  REG_NOBODY_ANSWERS = 0xFFFFFFFF,
};

static uint32_t reg_read(volatile uint32_t* regs, uint32_t offset) { return regs[offset / 4]; }

static void reg_write(volatile uint32_t* regs, uint32_t offset, uint32_t value) { regs[offset / 4] = value; }

// ---- Register routines ------------------------------------------------------

// A head's two registers; the routines of both heads are these, each over
// its head's offsets.
struct head_registers {
  uint32_t status;
  uint32_t enable;
};

static const head_registers CRTC1 = {.status = REG_CRTC1_INTR_STATUS, .enable = REG_CRTC1_INTR_ENABLE};
static const head_registers CRTC2 = {.status = REG_CRTC2_INTR_STATUS, .enable = REG_CRTC2_INTR_ENABLE};

// 1 when the head has a pending vertical blank, 0 when not, and
// VBI_NOT_THIS_CARD when the status reads all ones: then no card answered
// the read, and its bit 0 says nothing.
static int32_t caused_vbi(volatile uint32_t* regs, const head_registers& head)
{
  uint32_t status = reg_read(regs, head.status);
  if (status == REG_NOBODY_ANSWERS)
    return VBI_NOT_THIS_CARD;
  return status & INTR_VBLANK;
}

static void clear_vbi(volatile uint32_t* regs, const head_registers& head)
{
  reg_write(regs, head.status, INTR_VBLANK);
}

// A stale vertical blank is acknowledged before the head is enabled.
static void enable_vbi(volatile uint32_t* regs, const head_registers& head)
{
  reg_write(regs, head.status, INTR_VBLANK);
  reg_write(regs, head.enable, reg_read(regs, head.enable) | INTR_VBLANK);
  reg_write(regs, REG_INTR_ENABLE, 1);
}

// The head is disabled before its status is acknowledged; the master
// enable stays as it is.
static void disable_vbi(volatile uint32_t* regs, const head_registers& head)
{
  reg_write(regs, head.enable, reg_read(regs, head.enable) & ~INTR_VBLANK);
  reg_write(regs, head.status, INTR_VBLANK);
}

int32_t caused_vbi_crtc1(volatile uint32_t* regs) { return caused_vbi(regs, CRTC1); }
void clear_vbi_crtc1(volatile uint32_t* regs) { clear_vbi(regs, CRTC1); }
void enable_vbi_crtc1(volatile uint32_t* regs) { enable_vbi(regs, CRTC1); }
void disable_vbi_crtc1(volatile uint32_t* regs) { disable_vbi(regs, CRTC1); }

int32_t caused_vbi_crtc2(volatile uint32_t* regs) { return caused_vbi(regs, CRTC2); }
void clear_vbi_crtc2(volatile uint32_t* regs) { clear_vbi(regs, CRTC2); }
void enable_vbi_crtc2(volatile uint32_t* regs) { enable_vbi(regs, CRTC2); }
void disable_vbi_crtc2(volatile uint32_t* regs) { disable_vbi(regs, CRTC2); }

void disable_vbi_all(volatile uint32_t* regs)
{
  disable_vbi_crtc1(regs);
  disable_vbi_crtc2(regs);
  reg_write(regs, REG_INTR_ENABLE, 0);
}

// ---- The handler --------------------------------------------------------------

// Wakes every thread then waiting for a vertical blank. The semaphore is the
// one the driver created, kept in card_info: the id in the shared block is
// the accelerant's to read, and any client may have written it.
static int32_t thread_interrupt_work(volatile int32_t*, volatile uint32_t*, const card_info* card)
{
  int32_t count;
  if (card->vblank_sem < 0)
    return B_HANDLED_INTERRUPT;
  if (get_sem_count(card->vblank_sem, &count) != B_OK || count >= 0)
    return B_HANDLED_INTERRUPT;
  release_sem_etc(card->vblank_sem, -count, B_DO_NOT_RESCHEDULE);  // nothing to do if it fails
  return B_INVOKE_SCHEDULER;
}

int32_t zelk_interrupt(void* data)
{
  card_info* card = (card_info*)data;
  shared_block* si = card->shared;
  int32_t result = B_UNHANDLED_INTERRUPT;

  // Bit 31 holds every other instance off this card; whoever set it
  // before us owns it, so it is left as it is.
  if (atomic_or(&si->irq_flags, (int32_t)IRQ_FLAG_HANDLER_RUNNING) < 0)
    return B_UNHANDLED_INTERRUPT;

  // A status of all ones is no card's answer: taken for a pending blank,
  // it would be answered handled for ever while the line stays asserted.
  volatile uint32_t* regs = card->reg_base;
  if (si->crtc2_present != 0) {
    int32_t caused = caused_vbi_crtc1(regs);
    if (caused == 0)
      caused = caused_vbi_crtc2(regs);
    if (caused > 0) {
      clear_vbi_crtc1(regs);
      clear_vbi_crtc2(regs);
      result = thread_interrupt_work(&si->irq_flags, regs, card);
    }
  } else if (caused_vbi_crtc1(regs) > 0) {
    clear_vbi_crtc1(regs);
    result = thread_interrupt_work(&si->irq_flags, regs, card);
  }

  atomic_and(&si->irq_flags, (int32_t)~IRQ_FLAG_HANDLER_RUNNING);
  return result;
}
