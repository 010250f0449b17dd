// The dispatcher's rules written plainly, with recursion, sets and vectors,
// for the model test and the dispatcher's fuzz target: which drivers get
// records, the state each record is in, and the order drivers start in.
//
// The model knows drivers that install a protocol named by their own file
// GUID when they start (the boot benchmark's chain driver), a security
// protocol that refuses some files until Trust, expressions that lie behind
// a decoder that arrives later, and no architectural protocols: a driver
// without an expression never starts. A driver may act as it starts
// (BeforeStart): trust or schedule drivers, or publish a volume.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "efi/pi_fv.h"

namespace dispatch_model {

using Bytes = std::vector<uint8_t>;

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }
struct GuidLess {
  bool operator()(const EFI_GUID& a, const EFI_GUID& b) const { return std::memcmp(&a, &b, sizeof(a)) < 0; }
};

struct ModelDriver {
  int Volume = 0;
  EFI_GUID Name{};
  bool HasDepex = false;
  Bytes Depex;
  bool Refused = false;   // the security protocol refuses the file's image
  bool Deferred = false;  // the file's sections lie behind the decoder that arrives later
  bool Before = false, After = false;
  EFI_GUID Target{};
  bool Dependent = false, Unrequested = false, Scheduled = false, Untrusted = false, Initialized = false,
       DepexDeferred = false;
  bool ImageKept = false;  // a refused load left its image
};

struct Model {
  std::vector<ModelDriver> Drivers;  // in DriverList order
  std::vector<int> Queue;
  std::set<EFI_GUID, GuidLess> Installed;
  std::vector<std::pair<int, EFI_GUID>> Started;  // (volume, name)
  bool DecoderPresent = true;
  // Called as each driver starts, with its number among the starts.
  std::function<void(size_t)> BeforeStart;

  void Classify(ModelDriver& d) {
    if (!d.HasDepex || d.Depex.empty()) {
      d.Dependent = true;
      return;
    }
    const uint8_t first = d.Depex[0];
    (first == EFI_DEP_SOR ? d.Unrequested : d.Dependent) = true;
    if (first == EFI_DEP_BEFORE || first == EFI_DEP_AFTER) {
      (first == EFI_DEP_BEFORE ? d.Before : d.After) = true;
      if (d.Depex.size() >= 17) std::memcpy(&d.Target, &d.Depex[1], 16);
    }
  }

  // Reading the expression: deferred while the decoder is missing.
  void Read(ModelDriver& d) {
    if (d.Deferred && !DecoderPresent) {
      d.DepexDeferred = true;
      return;
    }
    d.DepexDeferred = false;
    Classify(d);
  }

  // A new record at the end of DriverList.
  void Add(ModelDriver d) {
    Read(d);
    Drivers.push_back(d);
  }

  // The expression's value now (no protocol is ever uninstalled while the
  // model runs, so a protocol once found stays found without rewriting
  // anything).
  bool Evaluate(const ModelDriver& d) const {
    if (d.Before || d.After) return false;
    if (!d.HasDepex) return false;  // the architectural protocols never come here
    std::vector<bool> stack;
    const Bytes& x = d.Depex;
    auto pop = [&stack](bool* v) {
      if (stack.empty()) return false;
      *v = stack.back();
      stack.pop_back();
      return true;
    };
    for (size_t at = 0; at < x.size();) {
      const uint8_t op = x[at];
      bool a = false, b = false;
      switch (op) {
        case EFI_DEP_BEFORE:
        case EFI_DEP_AFTER:
        case EFI_DEP_SOR:
          if (at != 0) return false;
          at += 1;
          continue;
        case EFI_DEP_PUSH:
        case 0xFF: {
          if (x.size() - at < 17) return false;
          EFI_GUID g;
          std::memcpy(&g, &x[at + 1], 16);
          stack.push_back(op == 0xFF || Installed.count(g) != 0);
          at += 17;
          continue;
        }
        case EFI_DEP_AND:
        case EFI_DEP_OR:
          if (!pop(&a) || !pop(&b)) return false;
          stack.push_back(op == EFI_DEP_AND ? (a && b) : (a || b));
          break;
        case EFI_DEP_NOT:
          if (!pop(&a)) return false;
          stack.push_back(!a);
          break;
        case EFI_DEP_TRUE:
        case EFI_DEP_FALSE:
          stack.push_back(op == EFI_DEP_TRUE);
          break;
        case EFI_DEP_END:
          return pop(&a) && a;
        default:
          return false;
      }
      at += 1;
    }
    return false;
  }

  void Insert(int i) {
    Drivers[i].Dependent = false;
    for (int b = 0; b < int(Drivers.size()); ++b) {
      ModelDriver& B = Drivers[b];
      if (b != i && B.Before && B.Dependent && SameGuid(B.Target, Drivers[i].Name)) Insert(b);
    }
    Drivers[i].Scheduled = true;
    Queue.push_back(i);
    for (int a = 0; a < int(Drivers.size()); ++a) {
      ModelDriver& A = Drivers[a];
      if (a != i && A.After && A.Dependent && SameGuid(A.Target, Drivers[i].Name)) Insert(a);
    }
  }

  // The volume's a priori list, once its records exist.
  void Arrive(int volume, const std::vector<EFI_GUID>& apriori) {
    for (const EFI_GUID& g : apriori) {
      for (int i = 0; i < int(Drivers.size()); ++i) {
        ModelDriver& d = Drivers[i];
        if (d.Volume != volume || !SameGuid(d.Name, g)) continue;
        if (!d.Scheduled && !d.Initialized && !d.Untrusted) {
          d.Dependent = d.Unrequested = d.DepexDeferred = false;
          d.Scheduled = true;
          Queue.push_back(i);
        }
        break;
      }
    }
  }

  // True when a driver started.
  bool Dispatch() {
    bool started = false;
    for (;;) {
      for (size_t q = 0; q < Queue.size(); ++q) {
        ModelDriver& d = Drivers[Queue[q]];
        d.Scheduled = false;
        if (d.Deferred && !DecoderPresent) {
          d.Initialized = true;  // its image lies behind the decoder too: the load fails
          continue;
        }
        if (d.Refused && !d.ImageKept) {
          d.ImageKept = true;
          d.Untrusted = true;
          continue;
        }
        d.Initialized = true;
        const EFI_GUID name = d.Name;
        Started.push_back({d.Volume, name});
        started = true;
        // What the driver does before it installs its protocol; it may add
        // records, so `d` is not used after it.
        if (BeforeStart) BeforeStart(Started.size() - 1);
        Installed.insert(name);
      }
      Queue.clear();
      bool ready = false;
      for (int i = 0; i < int(Drivers.size()); ++i) {
        if (Drivers[i].DepexDeferred) Read(Drivers[i]);
        if (Drivers[i].Dependent && Evaluate(Drivers[i])) {
          Insert(i);
          ready = true;
        }
      }
      if (!ready) return started;
    }
  }

  // Schedule and Trust of one record.
  void Schedule(int i) {
    Drivers[i].Unrequested = false;
    Drivers[i].Dependent = true;
  }
  void Trust(int i) {
    Drivers[i].Untrusted = false;
    Drivers[i].Scheduled = true;
    Queue.push_back(i);
  }
};

}  // namespace dispatch_model
