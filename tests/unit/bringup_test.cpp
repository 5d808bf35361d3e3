// main on the host: the bring-up and start sequences and the registers they leave, run until
// the last step of the start sequence arms TIM2.
#include <gtest/gtest.h>

#include <algorithm>

#include "board.h"
#include "gatecount_design.hpp"

namespace {

// Carries no data: its type alone tells the planned stop from other exceptions, which
// SetUpTestSuite does not catch.
struct Armed {};

// Runs the firmware's main once for the whole suite; the tests then inspect the registers and
// events it left. They must not call board::reset() or change registers, because later tests in
// the suite read the same state.
class Bringup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    board::reset();
    // The oscillators and the clock switch report ready at once.
    host_RCC.CR.poke(host_RCC.CR.peek() | RCC_CR_HSERDY | RCC_CR_PLLRDY);
    host_RCC.CFGR.poke(RCC_CFGR_SWS_PLL);
    // A non-zero priority everywhere makes the later check of IP[29] meaningful: it reads 0 only
    // if the bring-up wrote it.
    for (auto& b : host_NVIC.IP) b = 0xF0;
    // The hook ends main by throwing out of the register access that sets CEN in TIM2->CR1. The
    // tests rely on that write being already stored and recorded when the exception leaves.
    gchost::trace().on_access = [](const gchost::Event& e) {
      if (e.reg == &host_TIM2.CR1 && e.kind == gchost::Kind::Write && (e.value & TIM_CR1_CEN)) throw Armed{};
    };
    try {
      fw::run_main();
    } catch (const Armed&) {
    }
    gchost::trace().on_access = nullptr;
    // Keeps a copy for the event checks. The caption test still decodes the global trace, so that
    // must stay intact as well.
    events_ = gchost::trace().events;
  }

  // Returns events_.size() when the register was never written. That is larger than any real
  // index, so a missing write counts as later than all others in the order checks.
  static std::size_t first_write(const void* reg) {
    for (std::size_t i = 0; i < events_.size(); ++i)
      if (events_[i].reg == reg && events_[i].kind == gchost::Kind::Write) return i;
    return events_.size();
  }

  static inline std::vector<gchost::Event> events_;
};

TEST_F(Bringup, ClockTree) {
  EXPECT_EQ(host_RCC.PLLCFGR.peek(), 0x24405408u);
  // The low digit A combines the 8 poked by the set-up as switch status with the 2 that main
  // writes to select the PLL.
  EXPECT_EQ(host_RCC.CFGR.peek(), 0x0000940Au);
  // The set-up leaves 0x02020083, the reset value plus both ready flags; main adds the two enable
  // bits 0x01010000.
  EXPECT_EQ(host_RCC.CR.peek(), 0x03030083u) << "HSE and PLL on and ready, HSI still on";
  EXPECT_EQ(host_FLASH.ACR.peek() & FLASH_ACR_LATENCY, FLASH_ACR_LATENCY_5WS);
  EXPECT_EQ(host_FLASH.ACR.peek() & (FLASH_ACR_PRFTEN | FLASH_ACR_ICEN | FLASH_ACR_DCEN), 0u)
      << "prefetch and both caches stay off";
  EXPECT_EQ(host_PWR.CR.peek(), 0x4000u);
  // SysTick counts LOAD + 1 cycles: 168000 at 168 MHz is a period of 1 ms.
  EXPECT_EQ(host_SysTick.LOAD.peek(), 167999u);
  EXPECT_EQ(host_SysTick.VAL.peek(), 0u);
  EXPECT_EQ(host_SysTick.CTRL.peek(), 5u) << "processor clock, counting, no exception";
  EXPECT_EQ(SystemCoreClock, 168000000u);
}

TEST_F(Bringup, BusClocksAndPriorityGrouping) {
  // 0x00100000 is already there after reset; main adds 0x8F, which is bits 0 to 3 and bit 7.
  EXPECT_EQ(host_RCC.AHB1ENR.peek(), 0x0010008Fu) << "ports A-D and H; port E stays unclocked";
  EXPECT_EQ(host_RCC.APB1ENR.peek(), 0x10000003u);
  EXPECT_EQ(host_RCC.APB2ENR.peek(), 0x00004000u);
  std::size_t aircr = first_write(&host_SCB.AIRCR);
  ASSERT_LT(aircr, events_.size());
  EXPECT_EQ(events_[aircr].value, 0x05FA0700u) << "key 0x05FA and PRIGROUP 7";
  // Every enable of the set-up procedures is read back at once; the display module's own
  // port D enable (the last write to AHB1ENR) is a plain read-modify-write.
  std::size_t lcd = 0;
  for (std::size_t i = 0; i < events_.size(); ++i)
    if (events_[i].reg == &host_RCC.AHB1ENR && events_[i].kind == gchost::Kind::Write) lcd = i;
  // Stops before the last AHB1ENR write, the one exempt from the read-back rule. Accesses to
  // another register between an enable and its read-back also fail, because the very next event
  // must be the read.
  for (std::size_t i = 0; i < lcd; ++i) {
    const auto& e = events_[i];
    if (e.kind != gchost::Kind::Write) continue;
    if (e.reg == &host_RCC.AHB1ENR || e.reg == &host_RCC.APB1ENR || e.reg == &host_RCC.APB2ENR) {
      ASSERT_LT(i + 1, events_.size());
      EXPECT_TRUE(events_[i + 1].reg == e.reg && events_[i + 1].kind == gchost::Kind::Read)
          << board::describe(e) << " is followed by " << board::describe(events_[i + 1]);
    }
  }
}

TEST_F(Bringup, PortsAfterBringup) {
  struct Port {
    const char* name;
    GPIO_TypeDef* p;
    std::uint32_t moder, pupdr, afrl, afrh, ospeedr;
  };
  // The expected values include what reset() poked. Port B's MODER starts at 0x280, and switching
  // pin 1 to alternate function adds 0x8, giving 0x288; the 0x20 in AFRL selects function 2 for
  // that pin. On port A, PUPDR falls from 0x64000000 to 0x24000000 as pin 15 loses its pull-up.
  const Port ports[] = {{"A", &host_GPIOA, 0xA8000000u, 0x24000000u, 0, 0x10000000u, 0x0C000000u},
                        {"B", &host_GPIOB, 0x00000288u, 0x00000100u, 0x20u, 0, 0x000000C0u},
                        {"D", &host_GPIOD, 0x55005055u, 0, 0, 0, 0}};
  for (const Port& p : ports) {
    EXPECT_EQ(p.p->MODER.peek(), p.moder) << "GPIO" << p.name;
    EXPECT_EQ(p.p->PUPDR.peek(), p.pupdr) << "GPIO" << p.name;
    EXPECT_EQ(p.p->AFR[0].peek(), p.afrl) << "GPIO" << p.name;
    EXPECT_EQ(p.p->AFR[1].peek(), p.afrh) << "GPIO" << p.name;
    EXPECT_EQ(p.p->OSPEEDR.peek(), p.ospeedr) << "GPIO" << p.name;
    EXPECT_EQ(p.p->OTYPER.peek(), 0u) << "GPIO" << p.name;
  }
  EXPECT_EQ(host_GPIOD.ODR.peek() & 0xF000u, 0u) << "LEDs low";
  EXPECT_LT(first_write(&host_GPIOD.BSRR), first_write(&host_GPIOD.MODER))
      << "LED levels must be low before the pins become outputs";
  EXPECT_EQ(first_write(&host_GPIOE.MODER), events_.size()) << "PE8 is not configured by default";
}

TEST_F(Bringup, TimersAndTheStartSequence) {
  EXPECT_EQ(host_TIM2.CR1.peek(), 0x0001u);
  EXPECT_EQ(host_TIM2.CR2.peek(), 0x0000u);
  EXPECT_EQ(host_TIM2.SMCR.peek(), 0x4025u);
  EXPECT_EQ(host_TIM2.DIER.peek(), 0x0000u);
  EXPECT_EQ(host_TIM2.PSC.peek(), 0u);
  EXPECT_EQ(host_TIM2.ARR.peek(), 0xFFFFFFFFu);
  EXPECT_EQ(host_TIM3.CR1.peek(), 0x0001u);
  EXPECT_EQ(host_TIM3.CR2.peek(), 0x0070u);
  EXPECT_EQ(host_TIM3.SMCR.peek(), 0x0080u);
  EXPECT_EQ(host_TIM3.DIER.peek(), 0x0010u);
  EXPECT_EQ(host_TIM3.CCMR2.peek(), 0x6800u);
  EXPECT_EQ(host_TIM3.CCER.peek(), 0x3000u);
  EXPECT_EQ(host_TIM3.PSC.peek(), design::kTim3Prescaler) << "ticks of 1/42 000 s";
  EXPECT_EQ(host_TIM3.ARR.peek(), design::kTim3Autoreload) << "the period in ticks, less one";
  EXPECT_EQ(host_TIM3.CCR4.peek(), design::kTim3Compare) << "the window in ticks";
  EXPECT_EQ(host_NVIC.ISER[0].peek(), 1u << 29);
  EXPECT_EQ(host_NVIC.IP[29], 0u);
  // The update event is generated once per timer, before the compare value is written.
  EXPECT_LT(first_write(&host_TIM3.EGR), first_write(&host_TIM3.CCR4));
  // TS changes only while SMS is 000, so that the change is no trigger edge (RM0090, TIMx_SMCR).
  std::uint32_t smcr = 0;
  // Compares each SMCR write with the one before, starting from the reset value 0. Going straight
  // from 0 to 0x0025 would fail, since TS and SMS change together; 0x0020 followed by 0x0025
  // passes.
  for (const auto& e : events_) {
    if (e.reg != &host_TIM2.SMCR || e.kind != gchost::Kind::Write) continue;
    if ((e.value ^ smcr) & TIM_SMCR_TS) {
      EXPECT_EQ(smcr & TIM_SMCR_SMS, 0u) << "TS changed while SMS was set: " << board::describe(e);
      EXPECT_EQ(e.value & TIM_SMCR_SMS, 0u) << "TS changed with SMS set: " << board::describe(e);
    }
    smcr = e.value;
  }

  std::vector<std::string> last;
  // Walks backwards and inserts at the front, so the five last writes end up in time order. Reads
  // are skipped.
  for (auto it = events_.rbegin(); it != events_.rend() && last.size() < 5; ++it)
    if (it->kind == gchost::Kind::Write) last.insert(last.begin(), board::describe(*it));
  EXPECT_EQ(last, (std::vector<std::string>{"write TIM3->CR1 = 0x00000001", "write TIM3->SMCR = 0x00000080",
                                            "write TIM3->DIER = 0x00000010", "write TIM3->CCER = 0x00003000",
                                            "write TIM2->CR1 = 0x00000001"}));
}

TEST_F(Bringup, OrderOfTheSetUpSteps) {
  // One register stands for each step, placed by its first write. A step that is skipped gets
  // events_.size() and so breaks the order if a later one was written.
  const void* milestones[] = {&host_RCC.APB2ENR,  &host_RCC.APB1ENR, &host_SCB.AIRCR,    &host_FLASH.ACR,
                              &host_PWR.CR,       &host_RCC.PLLCFGR, &host_SysTick.LOAD, &host_GPIOD.BSRR,
                              &host_GPIOA.AFR[1], &host_TIM2.SMCR,   &host_TIM3.PSC,     &host_GPIOB.AFR[0],
                              &host_GPIOD.ODR};
  std::vector<std::size_t> at;
  std::string names;
  for (const void* m : milestones) {
    at.push_back(first_write(m));
    names += board::name(m) + " @" + std::to_string(at.back()) + "\n";
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << names;
}

TEST_F(Bringup, CaptionOnItsRowAndTheOtherRowBlank) {
  board::Screen screen;
  // The four initialisation strobes are single nibbles. Leaving out a wrong odd number would pair
  // halves of neighbouring bytes and garble everything after them.
  screen.apply(board::lcd_bytes(0, 4));
  EXPECT_EQ(screen.row(design::kCaptionRow), design::caption_row()) << screen.show();
  EXPECT_EQ(screen.row(1 - design::kCaptionRow), std::string(16, ' ')) << screen.show();
}

}  // namespace
