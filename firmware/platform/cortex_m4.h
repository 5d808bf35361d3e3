// The Cortex-M4 core operations the firmware calls: interrupt priority grouping and the NVIC.
// Register behaviour from the ARMv7-M architecture reference manual (B3.2 SCB, B3.4 NVIC).
#pragma once

#include "device.h"

// AIRCR ignores a write unless VECTKEY holds 0x05FA; the other fields are written back as read.
static inline void NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  uint32_t reg = SCB->AIRCR;
  reg &= ~(SCB_AIRCR_VECTKEY | SCB_AIRCR_PRIGROUP);
  reg |= (0x05FAu << SCB_AIRCR_VECTKEY_Pos) | ((PriorityGroup & 7u) << SCB_AIRCR_PRIGROUP_Pos);
  SCB->AIRCR = reg;
}

static inline uint32_t NVIC_GetPriorityGrouping(void) {
  return (SCB->AIRCR & SCB_AIRCR_PRIGROUP) >> SCB_AIRCR_PRIGROUP_Pos;
}

// PRIGROUP g splits the implemented bits: 7 - g of them (at most NVIC_PRIO_BITS) carry the
// pre-emption priority, the rest the sub-priority.
static inline uint32_t NVIC_EncodePriority(uint32_t PriorityGroup, uint32_t PreemptPriority, uint32_t SubPriority) {
  const uint32_t group = PriorityGroup & 7u;
  const uint32_t preempt_bits = (7u - group) > NVIC_PRIO_BITS ? NVIC_PRIO_BITS : 7u - group;
  const uint32_t sub_bits = (group + NVIC_PRIO_BITS) < 7u ? 0u : group - 7u + NVIC_PRIO_BITS;
  return ((PreemptPriority & ((1u << preempt_bits) - 1u)) << sub_bits) | (SubPriority & ((1u << sub_bits) - 1u));
}

// Only the top NVIC_PRIO_BITS of each priority byte exist.
static inline void NVIC_SetPriority(IRQn_Type IRQn, uint32_t priority) {
  NVIC->IP[(uint32_t)IRQn] = (uint8_t)((priority << (8u - NVIC_PRIO_BITS)) & 0xFFu);
}

// ISER is write-one-to-set: zeros leave the other interrupts as they are, so no read is needed.
static inline void NVIC_EnableIRQ(IRQn_Type IRQn) { NVIC->ISER[(uint32_t)IRQn >> 5] = 1u << ((uint32_t)IRQn & 0x1Fu); }
