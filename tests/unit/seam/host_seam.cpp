/*
 * Puts the register blocks in host memory and appends register accesses to one shared trace, in
 * program order. A busy-wait adds a single Delay event, which its counter then updates in place.
 */
#include "gatecount_host_seam.h"

#include "device.h"

// The register blocks the firmware reaches on the host.
GPIO_TypeDef host_GPIOA, host_GPIOB, host_GPIOC, host_GPIOD, host_GPIOE, host_GPIOH;
RCC_TypeDef host_RCC;
FLASH_TypeDef host_FLASH;
PWR_TypeDef host_PWR;
TIM_TypeDef host_TIM2, host_TIM3;
SysTick_Type host_SysTick;
NVIC_Type host_NVIC;
SCB_Type host_SCB;

namespace gchost {

Trace& trace() {
  static Trace t;
  return t;
}

void Reg32::note(Kind k, std::uint32_t value) const {
  Trace& t = trace();
  t.events.push_back(Event{k, this, value});
  if (t.on_access) t.on_access(t.events.back());
}

DelayCounter::DelayCounter(long n) : v_(n), last_read_(n) {
  Trace& t = trace();
  // An index stays valid when later events make the vector reallocate; clearing the trace during a
  // wait would break it.
  index_ = t.events.size();
  Event e{Kind::Delay, nullptr, 0};
  e.requested = n;
  t.events.push_back(e);
}

DelayCounter::operator long() const {
  ++trace().events[index_].tests;
  last_read_ = v_;
  return v_;
}

DelayCounter& DelayCounter::operator=(long x) {
  // After reading 5, only a store of 4 keeps the flag true.
  if (x != last_read_ - 1) trace().events[index_].decrements = false;
  v_ = x;
  return *this;
}

}  // namespace gchost
