#pragma once
// Sums of many numbers as the spreadsheet programs add them: the error each addition leaves is
// carried along, so a long column of cents adds up to the cents rather than drifting off them.

#include <cmath>

namespace velora_tools::sheets {

struct ExactSum {
  double sum = 0, carry = 0;
  void add(double v) {
    const double t = sum + v;
    carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
    sum = t;
  }
  double total() const { return sum + carry; }
};

}  // namespace velora_tools::sheets
