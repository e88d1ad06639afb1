// Line diff: the Myers algorithm in linear space (forward and backward searches meeting at a middle
// snake), on lines reduced to integer ids.
//
// Two guards keep a preview of two large unrelated texts from running for hours: lines that occur
// only on one side are marked changed before the search (they can never be matched, so the result
// stays minimal), and a search that has gone past a cost bound in one sub-problem settles for the
// furthest-reaching diagonal found so far; once the whole comparison has used up its work budget,
// each remaining stretch is taken as replaced wholesale. The result is then a correct edit script
// that may not be the shortest one; everyday edits never reach either bound.

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "backup/backup_detail.hpp"

namespace velora_tools::backup::detail {

namespace {

using Offset = std::int64_t;

struct Context {
  const std::uint32_t* a;
  const std::uint32_t* b;
  std::vector<char>* removed;  // indexed like a
  std::vector<char>* added;    // indexed like b
  std::vector<Offset> fd_store;
  std::vector<Offset> bd_store;
  Offset* fd;  // indexed by diagonal x - y
  Offset* bd;
  Offset too_expensive;
  std::uint64_t work = 0;    // diagonals visited and snake steps taken so far
  std::uint64_t budget = 0;  // past it, the rest is settled cheaply
};

// Enough for any everyday edit of a 2 MiB text; two unrelated texts of short, endlessly repeated
// lines would need orders of magnitude more.
constexpr std::uint64_t kWorkBudget = 150'000'000;

struct Partition {
  Offset xmid, ymid;
  bool lo_minimal, hi_minimal;
};

void find_partition(Offset xoff, Offset xlim, Offset yoff, Offset ylim, bool find_minimal, Partition& part,
                    Context& ctx) {
  Offset* const fd = ctx.fd;
  Offset* const bd = ctx.bd;
  const std::uint32_t* const a = ctx.a;
  const std::uint32_t* const b = ctx.b;
  const Offset dmin = xoff - ylim;
  const Offset dmax = xlim - yoff;
  const Offset fmid = xoff - yoff;
  const Offset bmid = xlim - ylim;
  Offset fmin = fmid, fmax = fmid;
  Offset bmin = bmid, bmax = bmid;
  const bool odd = ((fmid - bmid) & 1) != 0;
  constexpr Offset kMax = INT64_MAX;

  fd[fmid] = xoff;
  bd[bmid] = xlim;

  for (Offset c = 1;; ++c) {
    // One more edit step forward on every active diagonal.
    if (fmin > dmin) {
      fd[--fmin - 1] = -1;
    } else {
      ++fmin;
    }
    if (fmax < dmax) {
      fd[++fmax + 1] = -1;
    } else {
      --fmax;
    }
    for (Offset d = fmax; d >= fmin; d -= 2) {
      const Offset tlo = fd[d - 1];
      const Offset thi = fd[d + 1];
      Offset x = tlo >= thi ? tlo + 1 : thi;
      Offset y = x - d;
      const Offset x0 = x;
      while (x < xlim && y < ylim && a[x] == b[y]) {
        ++x;
        ++y;
      }
      ctx.work += static_cast<std::uint64_t>(x - x0) + 1;
      fd[d] = x;
      if (odd && bmin <= d && d <= bmax && bd[d] <= x) {
        part = {x, y, true, true};
        return;
      }
    }

    // And one step backward.
    if (bmin > dmin) {
      bd[--bmin - 1] = kMax;
    } else {
      ++bmin;
    }
    if (bmax < dmax) {
      bd[++bmax + 1] = kMax;
    } else {
      --bmax;
    }
    for (Offset d = bmax; d >= bmin; d -= 2) {
      const Offset tlo = bd[d - 1];
      const Offset thi = bd[d + 1];
      Offset x = tlo < thi ? tlo : thi - 1;
      Offset y = x - d;
      const Offset x0 = x;
      while (x > xoff && y > yoff && a[x - 1] == b[y - 1]) {
        --x;
        --y;
      }
      ctx.work += static_cast<std::uint64_t>(x0 - x) + 1;
      bd[d] = x;
      if (!odd && fmin <= d && d <= fmax && x <= fd[d]) {
        part = {x, y, true, true};
        return;
      }
    }

    if ((find_minimal || c < ctx.too_expensive) && ctx.work <= ctx.budget) continue;

    // Past the bound: take the forward diagonal that got furthest (largest x + y) or the backward
    // one that did (smallest x + y), whichever covers more.
    Offset fxybest = -1, fxbest = 0;
    for (Offset d = fmax; d >= fmin; d -= 2) {
      Offset x = std::min(fd[d], xlim);
      Offset y = x - d;
      if (ylim < y) {
        x = ylim + d;
        y = ylim;
      }
      if (fxybest < x + y) {
        fxybest = x + y;
        fxbest = x;
      }
    }
    Offset bxybest = kMax, bxbest = 0;
    for (Offset d = bmax; d >= bmin; d -= 2) {
      Offset x = std::max(xoff, bd[d]);
      Offset y = x - d;
      if (y < yoff) {
        x = yoff + d;
        y = yoff;
      }
      if (x + y < bxybest) {
        bxybest = x + y;
        bxbest = x;
      }
    }
    if ((xlim + ylim) - bxybest < fxybest - (xoff + yoff)) {
      part = {fxbest, fxybest - fxbest, true, false};
    } else {
      part = {bxbest, bxybest - bxbest, false, true};
    }
    return;
  }
}

void compare(Offset xoff, Offset xlim, Offset yoff, Offset ylim, bool find_minimal, Context& ctx) {
  // Iterative on the right half, recursive on the left: the depth stays logarithmic in practice.
  for (;;) {
    while (xoff < xlim && yoff < ylim && ctx.a[xoff] == ctx.b[yoff]) {
      ++xoff;
      ++yoff;
    }
    while (xoff < xlim && yoff < ylim && ctx.a[xlim - 1] == ctx.b[ylim - 1]) {
      --xlim;
      --ylim;
    }
    if (xoff == xlim) {
      for (Offset y = yoff; y < ylim; ++y) (*ctx.added)[y] = 1;
      return;
    }
    if (yoff == ylim) {
      for (Offset x = xoff; x < xlim; ++x) (*ctx.removed)[x] = 1;
      return;
    }
    if (ctx.work > ctx.budget) {
      // Out of budget: what is left of this stretch counts as replaced wholesale.
      for (Offset x = xoff; x < xlim; ++x) (*ctx.removed)[x] = 1;
      for (Offset y = yoff; y < ylim; ++y) (*ctx.added)[y] = 1;
      return;
    }
    Partition part{};
    find_partition(xoff, xlim, yoff, ylim, find_minimal, part, ctx);
    compare(xoff, part.xmid, yoff, part.ymid, part.lo_minimal, ctx);
    xoff = part.xmid;
    yoff = part.ymid;
    find_minimal = part.hi_minimal;
  }
}

}  // namespace

void diff_sequences(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                    std::vector<char>& removed, std::vector<char>& added, std::uint64_t work_budget) {
  removed.assign(a.size(), 0);
  added.assign(b.size(), 0);

  // Lines without any counterpart on the other side are changes whatever the alignment.
  std::uint32_t max_id = 0;
  for (auto v : a) max_id = std::max(max_id, v);
  for (auto v : b) max_id = std::max(max_id, v);
  std::vector<std::uint8_t> in_a(static_cast<std::size_t>(max_id) + 1, 0), in_b(static_cast<std::size_t>(max_id) + 1, 0);
  for (auto v : a) in_a[v] = 1;
  for (auto v : b) in_b[v] = 1;
  std::vector<std::uint32_t> ra, rb;
  std::vector<std::size_t> map_a, map_b;
  ra.reserve(a.size());
  rb.reserve(b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (in_b[a[i]]) {
      ra.push_back(a[i]);
      map_a.push_back(i);
    } else {
      removed[i] = 1;
    }
  }
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (in_a[b[j]]) {
      rb.push_back(b[j]);
      map_b.push_back(j);
    } else {
      added[j] = 1;
    }
  }

  std::vector<char> rr(ra.size(), 0), radd(rb.size(), 0);
  Context ctx{};
  ctx.a = ra.data();
  ctx.b = rb.data();
  ctx.removed = &rr;
  ctx.added = &radd;
  const Offset n = static_cast<Offset>(ra.size());
  const Offset m = static_cast<Offset>(rb.size());
  const std::size_t diags = static_cast<std::size_t>(n + m + 3);
  ctx.fd_store.assign(diags, 0);
  ctx.bd_store.assign(diags, 0);
  ctx.fd = ctx.fd_store.data() + m + 1;
  ctx.bd = ctx.bd_store.data() + m + 1;
  // About the square root of the problem size, at least 4096 edit steps per sub-problem.
  Offset bound = 1;
  for (std::size_t d = diags; d != 0; d >>= 2) bound <<= 1;
  ctx.too_expensive = std::max<Offset>(4096, bound);
  ctx.budget = work_budget == 0 ? kWorkBudget : work_budget;

  compare(0, n, 0, m, false, ctx);

  for (std::size_t i = 0; i < rr.size(); ++i) {
    if (rr[i]) removed[map_a[i]] = 1;
  }
  for (std::size_t j = 0; j < radd.size(); ++j) {
    if (radd[j]) added[map_b[j]] = 1;
  }
}

}  // namespace velora_tools::backup::detail
