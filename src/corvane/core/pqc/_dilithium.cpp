// The lattice-based signature engine: CRYSTALS-Dilithium (round 3.1) on
// Botan 3, with the call shapes of a liboqs signature object.
//
// `Signature(mechanism[, secret_key])` holds its Botan keys in C++ (a capsule in
// the instance attribute `_state`); every method checks that it is there, so a
// half-made object or a foreign `self` gives an error, never a crash. Input
// bytes are copied into C++ buffers before the GIL is released for Botan's
// work (key generation, key loading, signing, verifying).
#include "corvane/_native/runtime.hpp"

#include <botan/dilithium.h>
#include <botan/exceptn.h>
#include <botan/mem_ops.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace {

namespace py = pybind11;
using cv::Call;
using cv::FnSpec;
using cv::Param;
using cv::builtin;
using cv::fn;

const char kModuleDoc[] =
    "CRYSTALS-Dilithium signatures (round 3.1) on Botan 3.\n"
    "\n"
    "The engine behind corvane.core.pqc.pqsig. Its Signature objects take the\n"
    "mechanism names \"Dilithium2\", \"Dilithium3\" and \"Dilithium5\"; their keys\n"
    "and signatures are byte for byte those of liboqs's mechanisms of the same\n"
    "names.\n"
    "\n"
    "    sig = Signature(\"Dilithium3\")\n"
    "    public_key = sig.generate_keypair()\n"
    "    secret_key = sig.export_secret_key()\n"
    "    signature = Signature(\"Dilithium3\", secret_key).sign(b\"message\")\n"
    "    assert Signature(\"Dilithium3\").verify(b\"message\", signature, public_key)";

const char kCapsuleName[] = "corvane.core.pqc._dilithium.state";

// ---------------------------------------------------------------------------
// Mechanisms and state
// ---------------------------------------------------------------------------

struct Mechanism {
  const char* name;
  Botan::DilithiumMode::Mode mode;
  size_t public_key_len;
  size_t secret_key_len;
  size_t signature_len;
};

const Mechanism kMechanisms[] = {
    {"Dilithium2", Botan::DilithiumMode::Dilithium4x4, 1312, 2528, 2420},
    {"Dilithium3", Botan::DilithiumMode::Dilithium6x5, 1952, 4000, 3293},
    {"Dilithium5", Botan::DilithiumMode::Dilithium8x7, 2592, 4864, 4595},
};

// Botan's Dilithium key objects keep mutable hashing state that every
// operation made from them uses, so a key object, and the signer or verifier
// made from it, serve one thread at a time. A slot pairs a key object with
// its operation (which expands the key's matrix once, costing about as much
// as a signature); idle slots are kept for reuse, and a thread that finds
// none makes its own from the key bytes.
struct SignSlot {
  std::unique_ptr<Botan::Dilithium_PrivateKey> key;
  std::unique_ptr<Botan::PK_Signer> signer;  // made on first use; destroyed first
};

struct VerifySlot {
  std::unique_ptr<Botan::Dilithium_PublicKey> key;
  std::unique_ptr<Botan::PK_Verifier> verifier;
};

template <class Slot>
class SlotPool {
 public:
  std::unique_ptr<Slot> take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.empty()) return nullptr;
    std::unique_ptr<Slot> slot = std::move(idle_.back());
    idle_.pop_back();
    return slot;
  }
  // Only a slot whose last operation completed normally comes back.
  void give(std::unique_ptr<Slot> slot) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(slot));
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;
};

// A secret key with the public key that belongs to it; the bytes never change
// once made. Shared by shared_ptr with every operation that runs without the
// GIL, and listed in the live key index while it exists.
struct KeyPair {
  Botan::DilithiumMode::Mode mode;
  std::vector<uint8_t> public_key;
  Botan::secure_vector<uint8_t> secret_key;
  mutable SlotPool<SignSlot> slots;
  bool indexed = false;

  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair();
};

// Every live key pair, so that Signature(mechanism, secret_key) for a secret
// key that another object already holds shares that object's key pair instead
// of decoding the key and deriving its public key again (which costs about as
// much as making a new key pair). Entries are weak: a key pair leaves the
// index as it is destroyed, so the index never keeps key material alive.
// Looked up by mechanism and the key's first 32 bytes (its public seed, which
// the key pair's public key shows anyway); a hit also needs the whole secret
// key to be equal, compared in constant time. An ordered map, so keys made to
// share a seed cost a longer walk, never a degenerate hash table. Guarded by
// its own mutex: key pairs are made and destroyed without the GIL.
class KeyIndex {
 public:
  static constexpr size_t kSeedLen = 32;

  // Never destroyed: a key pair held by a thread still running at exit may
  // outlive the static objects.
  static KeyIndex& instance() {
    static KeyIndex* index = new KeyIndex;
    return *index;
  }

  void add(const std::shared_ptr<KeyPair>& kp) {
    Digest d = digest(kp->mode, kp->secret_key);
    std::lock_guard<std::mutex> lock(mu_);
    entries_.emplace(d, Entry{kp.get(), kp});
    kp->indexed = true;
  }

  void remove(const KeyPair* kp) noexcept {
    Digest d = digest(kp->mode, kp->secret_key);
    std::lock_guard<std::mutex> lock(mu_);
    auto [first, last] = entries_.equal_range(d);
    for (auto it = first; it != last; ++it) {
      if (it->second.raw == kp) {
        entries_.erase(it);
        return;
      }
    }
  }

  // A live key pair of `mode` whose secret key is `sk`, or null.
  std::shared_ptr<const KeyPair> find(Botan::DilithiumMode::Mode mode,
                                      std::span<const uint8_t> sk) {
    if (sk.size() < kSeedLen) return nullptr;
    Digest d = digest(mode, sk);
    std::lock_guard<std::mutex> lock(mu_);
    auto [first, last] = entries_.equal_range(d);
    for (auto it = first; it != last; ++it) {
      // Read through the plain pointer: a key pair leaves the index before
      // any of its members is destroyed, and a strong reference taken here to
      // a key pair that does not match could be the last one, whose release
      // would then wait for this lock.
      const KeyPair& kp = *it->second.raw;
      if (kp.mode == mode && kp.secret_key.size() == sk.size() &&
          Botan::constant_time_compare(kp.secret_key, sk)) {
        if (std::shared_ptr<const KeyPair> live = it->second.weak.lock()) return live;
      }
    }
    return nullptr;
  }

 private:
  struct Digest {
    Botan::DilithiumMode::Mode mode;
    size_t length;
    std::array<uint8_t, kSeedLen> seed;
    friend bool operator<(const Digest& a, const Digest& b) {
      if (a.mode != b.mode) return a.mode < b.mode;
      if (a.length != b.length) return a.length < b.length;
      return a.seed < b.seed;
    }
  };
  struct Entry {
    const KeyPair* raw;  // valid while the entry exists
    std::weak_ptr<const KeyPair> weak;
  };

  static Digest digest(Botan::DilithiumMode::Mode mode, std::span<const uint8_t> sk) noexcept {
    Digest d{mode, sk.size(), {}};
    std::copy_n(sk.begin(), std::min(sk.size(), kSeedLen), d.seed.begin());
    return d;
  }

  std::mutex mu_;
  std::multimap<Digest, Entry> entries_;
};

KeyPair::~KeyPair() {
  if (indexed) KeyIndex::instance().remove(this);
}

// The public key that an object verified with last.
struct PublicKey {
  Botan::DilithiumMode::Mode mode;
  std::vector<uint8_t> bytes;
  mutable SlotPool<VerifySlot> slots;
};

struct State {
  const Mechanism* mech = nullptr;
  std::shared_ptr<const KeyPair> keys;           // null: no secret key
  std::shared_ptr<const PublicKey> last_public;  // null: none yet
};

// A key pair around a key object just made or loaded; the object becomes the
// first idle slot.
std::shared_ptr<const KeyPair> make_keypair(const Mechanism& m,
                                            std::unique_ptr<Botan::Dilithium_PrivateKey> key,
                                            Botan::secure_vector<uint8_t> secret_key) {
  auto kp = std::make_shared<KeyPair>();
  kp->mode = m.mode;
  kp->public_key = key->public_key_bits();
  kp->secret_key = std::move(secret_key);
  auto slot = std::make_unique<SignSlot>();
  slot->key = std::move(key);
  kp->slots.give(std::move(slot));
  KeyIndex::instance().add(kp);
  return kp;
}

void destroy_state(PyObject* capsule) {
  delete static_cast<State*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// A bytes-like argument, copied into C++ memory. When the object exports no
// contiguous buffer: with `quiet`, `ok` is false and the error is dropped
// (unless it is no ordinary error, such as KeyboardInterrupt); else it is
// raised.
struct Bytes {
  std::vector<uint8_t> data;
  bool ok = false;
};

Bytes copy_bytes(py::handle obj, bool quiet) {
  Bytes out;
  Py_buffer view;
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) < 0) {
    if (!quiet || !PyErr_ExceptionMatches(PyExc_Exception)) cv::throw_error();
    PyErr_Clear();
    return out;
  }
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  const auto* p = static_cast<const uint8_t*>(view.buf);
  out.data.assign(p, p + view.len);
  out.ok = true;
  return out;
}

py::bytes to_bytes(const uint8_t* p, size_t n) {
  return cv::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p),
                                             static_cast<Py_ssize_t>(n)));
}

// The state of `self`, kept alive by `holder` for the duration of the call.
State& state_of(py::handle self, cv::Owned& holder) {
  PyObject* v = PyObject_GetAttr(self.ptr(), CV_KEY("_state"));
  if (!v) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) cv::throw_error();
    PyErr_Clear();
  } else {
    holder = cv::Owned::steal(v);
    if (PyCapsule_IsValid(v, kCapsuleName)) {
      return *static_cast<State*>(PyCapsule_GetPointer(v, kCapsuleName));
    }
  }
  throw py::type_error("Signature object is not initialised: call Signature(mechanism) first");
}

const Mechanism& mechanism_of(Call& c, py::handle name) {
  if (!PyUnicode_Check(name.ptr())) {
    PyErr_Format(PyExc_TypeError, "mechanism must be str, not '%s'", Py_TYPE(name.ptr())->tp_name);
    cv::throw_error();
  }
  for (const Mechanism& m : kMechanisms) {
    if (PyUnicode_CompareWithASCIIString(name.ptr(), m.name) == 0) return m;
  }
  py::object error = c.g(CV_KEY("MechanismNotSupportedError"));
  PyErr_Format(error.ptr(),
               "signature mechanism %R is not supported (supported: Dilithium2, Dilithium3, "
               "Dilithium5)",
               name.ptr());
  cv::throw_error();
}

// Loads a secret key and derives its public key; nullptr with `error` set
// when Botan refuses the key. Runs without the GIL.
std::shared_ptr<const KeyPair> load_secret_key(const Mechanism& m, std::vector<uint8_t>&& sk,
                                               std::string& error) noexcept {
  try {
    Botan::secure_vector<uint8_t> secret(sk.begin(), sk.end());
    Botan::secure_scrub_memory(sk.data(), sk.size());
    auto key = std::make_unique<Botan::Dilithium_PrivateKey>(std::span<const uint8_t>(secret),
                                                             Botan::DilithiumMode(m.mode));
    return make_keypair(m, std::move(key), std::move(secret));
  } catch (const std::bad_alloc&) {
    error = "out of memory";
  } catch (const std::exception& e) {
    error = e.what();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Signature
// ---------------------------------------------------------------------------

py::object sig_init(Call& c) {
  py::handle self = c[0], mechanism = c[1], secret_key = c[2];
  const Mechanism& m = mechanism_of(c, mechanism);
  auto st = std::make_unique<State>();
  st->mech = &m;
  if (!secret_key.is_none()) {
    Bytes sk = copy_bytes(secret_key, /*quiet=*/false);
    if (sk.data.size() != m.secret_key_len) {
      size_t got = sk.data.size();
      Botan::secure_scrub_memory(sk.data.data(), sk.data.size());
      PyErr_Format(PyExc_ValueError, "%s secret key must be %zu bytes, not %zu", m.name,
                   m.secret_key_len, got);
      cv::throw_error();
    }
    std::shared_ptr<const KeyPair> keys = KeyIndex::instance().find(m.mode, sk.data);
    std::string error;
    if (keys) {
      Botan::secure_scrub_memory(sk.data.data(), sk.data.size());
    } else {
      cv::without_gil([&]() noexcept { keys = load_secret_key(m, std::move(sk.data), error); });
    }
    if (!keys) {
      PyErr_Format(PyExc_ValueError, "invalid %s secret key: %s", m.name, error.c_str());
      cv::throw_error();
    }
    st->keys = std::move(keys);
  }
  py::object capsule = cv::steal(PyCapsule_New(st.get(), kCapsuleName, destroy_state));
  st.release();
  if (PyObject_SetAttr(self.ptr(), CV_KEY("_state"), capsule.ptr()) < 0) cv::throw_error();
  return py::none();
}

py::object sig_generate_keypair(Call& c) {
  cv::Owned holder;
  State& st = state_of(c[0], holder);
  const Mechanism& m = *st.mech;
  std::shared_ptr<const KeyPair> kp;
  std::string error;
  cv::without_gil([&]() noexcept {
    try {
      auto key = std::make_unique<Botan::Dilithium_PrivateKey>(Botan::system_rng(),
                                                               Botan::DilithiumMode(m.mode));
      Botan::secure_vector<uint8_t> secret = key->private_key_bits();
      kp = make_keypair(m, std::move(key), std::move(secret));
    } catch (const std::bad_alloc&) {
      error = "out of memory";
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
  });
  if (!kp) {
    PyErr_Format(PyExc_RuntimeError, "%s key generation failed: %s", m.name, error.c_str());
    cv::throw_error();
  }
  st.keys = kp;
  return to_bytes(kp->public_key.data(), kp->public_key.size());
}

const KeyPair& keys_of(const State& st) {
  if (!st.keys) {
    PyErr_Format(PyExc_RuntimeError,
                 "this %s Signature object holds no secret key: make it with a secret key "
                 "or call generate_keypair() first",
                 st.mech->name);
    cv::throw_error();
  }
  return *st.keys;
}

py::object sig_export_secret_key(Call& c) {
  cv::Owned holder;
  const KeyPair& kp = keys_of(state_of(c[0], holder));
  return to_bytes(kp.secret_key.data(), kp.secret_key.size());
}

py::object sig_export_public_key(Call& c) {
  cv::Owned holder;
  const KeyPair& kp = keys_of(state_of(c[0], holder));
  return to_bytes(kp.public_key.data(), kp.public_key.size());
}

py::object sig_sign(Call& c) {
  cv::Owned holder;
  State& st = state_of(c[0], holder);
  keys_of(st);
  std::shared_ptr<const KeyPair> kp = st.keys;
  Bytes message = copy_bytes(c[1], /*quiet=*/false);
  std::vector<uint8_t> signature;
  std::string error;
  cv::without_gil([&]() noexcept {
    try {
      std::unique_ptr<SignSlot> slot = kp->slots.take();
      if (!slot) {
        slot = std::make_unique<SignSlot>();
        slot->key = std::make_unique<Botan::Dilithium_PrivateKey>(
            std::span<const uint8_t>(kp->secret_key), Botan::DilithiumMode(kp->mode));
      }
      if (!slot->signer) {
        slot->signer =
            std::make_unique<Botan::PK_Signer>(*slot->key, Botan::system_rng(), "Randomized");
      }
      signature = slot->signer->sign_message(message.data, Botan::system_rng());
      kp->slots.give(std::move(slot));
    } catch (const std::bad_alloc&) {
      error = "out of memory";
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "unknown error";
    } catch (...) {
      error = "unknown error";
    }
  });
  if (!error.empty()) {
    PyErr_Format(PyExc_RuntimeError, "%s signing failed: %s", st.mech->name, error.c_str());
    cv::throw_error();
  }
  return to_bytes(signature.data(), signature.size());
}

py::object sig_verify(Call& c) {
  cv::Owned holder;
  State& st = state_of(c[0], holder);
  const Mechanism& m = *st.mech;
  Bytes message = copy_bytes(c[1], /*quiet=*/true);
  Bytes signature = copy_bytes(c[2], /*quiet=*/true);
  Bytes public_key = copy_bytes(c[3], /*quiet=*/true);
  if (!message.ok || !signature.ok || !public_key.ok ||
      signature.data.size() != m.signature_len || public_key.data.size() != m.public_key_len) {
    return py::bool_(false);
  }
  std::shared_ptr<const PublicKey> pub = st.last_public;
  const bool known = pub && pub->bytes == public_key.data;
  if (!known) pub.reset();
  bool valid = false;
  cv::without_gil([&]() noexcept {
    try {
      if (!pub) {
        auto fresh = std::make_shared<PublicKey>();
        fresh->mode = m.mode;
        fresh->bytes = std::move(public_key.data);
        pub = std::move(fresh);
      }
      std::unique_ptr<VerifySlot> slot = pub->slots.take();
      if (!slot) {
        slot = std::make_unique<VerifySlot>();
        slot->key = std::make_unique<Botan::Dilithium_PublicKey>(
            std::span<const uint8_t>(pub->bytes), Botan::DilithiumMode(pub->mode));
        slot->verifier = std::make_unique<Botan::PK_Verifier>(*slot->key, "");
      }
      valid = slot->verifier->verify_message(message.data, signature.data);
      pub->slots.give(std::move(slot));
    } catch (...) {
      valid = false;
    }
  });
  if (!known && pub) st.last_public = std::move(pub);
  return py::bool_(valid);
}

py::object sig_method_name(Call& c) {
  cv::Owned holder;
  return py::str(state_of(c[0], holder).mech->name);
}

template <size_t Mechanism::*Field>
py::object sig_length(Call& c) {
  cv::Owned holder;
  return py::int_(state_of(c[0], holder).mech->*Field);
}

}  // namespace

CORVANE_MODULE(_dilithium) {
  m.doc(kModuleDoc);

  const py::object str_t = builtin("str"), bytes_t = builtin("bytes"), bool_t = builtin("bool"),
                   int_t = builtin("int"), none_t = py::none();

  {
    cv::ClassBuilder b(m, "MechanismNotSupportedError",
                       "The signature mechanism named is not one this engine offers.");
    py::tuple bases = py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception));
    m.set("MechanismNotSupportedError", b.plain(bases));
  }

  cv::ClassBuilder b(m, "Signature",
                     "A CRYSTALS-Dilithium signature object for one mechanism.\n"
                     "\n"
                     "Signature(mechanism) verifies, and signs once generate_keypair() has\n"
                     "made a key pair; Signature(mechanism, secret_key) signs with that secret\n"
                     "key. mechanism is \"Dilithium2\", \"Dilithium3\" or \"Dilithium5\".");
  b.method(fn("__init__", sig_init,
              {"self", {"mechanism", str_t}, {"secret_key", cv::no_ann(), none_t}}, none_t,
              "Make a signature object for mechanism, optionally holding secret_key.\n"
              "\n"
              "Raises MechanismNotSupportedError for an unknown mechanism, TypeError for a\n"
              "secret key that is not bytes-like and ValueError for one of the wrong length\n"
              "or that does not decode as a key of the mechanism."));
  b.method(fn("generate_keypair", sig_generate_keypair, {"self"}, bytes_t,
              "Make a new random key pair, hold its secret key and return its public key."));
  b.method(fn("export_secret_key", sig_export_secret_key, {"self"}, bytes_t,
              "Return the secret key this object holds."));
  b.method(fn("export_public_key", sig_export_public_key, {"self"}, bytes_t,
              "Return the public key that belongs to the secret key this object holds."));
  b.method(fn("sign", sig_sign, {"self", {"message", bytes_t}}, bytes_t,
              "Sign message (bytes-like) with the secret key this object holds."));
  b.method(fn("verify", sig_verify,
              {"self", {"message", bytes_t}, {"signature", bytes_t}, {"public_key", bytes_t}},
              bool_t,
              "Return True when signature is valid for message under public_key.\n"
              "\n"
              "Anything that is not a valid signature (wrong type, wrong length, a key\n"
              "that does not decode) gives False."));
  b.property(fn("method_name", sig_method_name, {"self"}, str_t, "The mechanism name."));
  b.property(fn("length_public_key", sig_length<&Mechanism::public_key_len>, {"self"}, int_t,
                "Length of a public key in bytes."));
  b.property(fn("length_secret_key", sig_length<&Mechanism::secret_key_len>, {"self"}, int_t,
                "Length of a secret key in bytes."));
  b.property(fn("length_signature", sig_length<&Mechanism::signature_len>, {"self"}, int_t,
                "Length of a signature in bytes."));
  m.set("Signature", b.plain());
}
