/*
 * Judges a busy thread by the age of its current wake-up and an idle one by how long datagrams
 * waited across looks, remembered between calls.
 */
#include "dnsmon/stall_judge.h"

#include <algorithm>

namespace vtrd {

bool StallJudge::stalled(const Look& look) {
  if (look.busySince) {
    waitingSince_.reset();
    return look.now - *look.busySince >= deadline_;
  }
  if (!look.queued) {
    waitingSince_.reset();
    return false;
  }
  if (!waitingSince_ || look.wakeUps != wakeUpsThen_) {
    waitingSince_ = look.now;
    wakeUpsThen_ = look.wakeUps;
    return false;
  }
  // Seen waiting at two looks with no wake-up finished between them.
  return look.now - *waitingSince_ >= deadline_ / 2;
}

StallJudge::Clock::time_point StallJudge::nextLook(const Look& look) const {
  const Clock::time_point half = look.now + deadline_ / 2;
  if (!look.busySince) return half;
  const Clock::time_point due = *look.busySince + deadline_;
  // Once the due time has passed it no longer lies ahead, so half a deadline is used.
  return due > look.now ? std::min(due, half) : half;
}

}  // namespace vtrd
