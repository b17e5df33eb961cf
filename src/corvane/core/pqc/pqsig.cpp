// ML-DSA security levels, key pairs, signer, verifier and the fallback
// notice, over the lattice-based signature engine (bound as `oqs`).
#include "corvane/_native/runtime.hpp"

#include <stdexcept>

namespace {

namespace py = pybind11;
using cv::Call;
using cv::FnSpec;
using cv::Param;
using cv::attr;
using cv::set_attr;
using cv::builtin;
using cv::subscript;
using cv::fn;

const char kModuleDoc[] =
    "ML-DSA (Module-Lattice Digital Signature Algorithm) Implementation\n"
    "\n"
    "FIPS 204 compliant digital signatures using CRYSTALS-Dilithium.\n"
    "\n"
    "Security Levels:\n"
    "- ML-DSA-44: NIST Level 2 (128-bit classical security)\n"
    "- ML-DSA-65: NIST Level 3 (192-bit classical security) [DEFAULT]\n"
    "- ML-DSA-87: NIST Level 5 (256-bit classical security)\n"
    "\n"
    "Usage:\n"
    "    from corvane.core.pqc import PqsigSigner, PqsigVerifier\n"
    "\n"
    "    signer = PqsigSigner.generate(level=65)\n"
    "    message = b\"license payload\"\n"
    "    signature = signer.sign(message)\n"
    "\n"
    "    verifier = PqsigVerifier(signer.public_key, level=65)\n"
    "    assert verifier.verify(message, signature)\n";

// What provides the engine and how to get it: the engine is this package's
// own module on Botan 3. A build configured with it (CORVANE_ENGINE_BUILT=1,
// set by CMakeLists.txt) gets it from `make setup`, which runs
// scripts/install-deps.sh for Botan; one configured without it
// (CORVANE_WITH_ENGINE=OFF) has to be built again with it.
#define CV_ENGINE_PACKAGE "corvane.core.pqc._dilithium"

#if !defined(CORVANE_ENGINE_BUILT)
#error "CORVANE_ENGINE_BUILT (1: built with the engine, 0: without) comes from CMakeLists.txt"
#elif CORVANE_ENGINE_BUILT
// Kept as a string literal, because the texts below are built by joining adjacent literals at
// compile time; a pointer or a function call here would not compile.
#define CV_ENGINE_INSTALL "make setup"

// The long refusal is raised when a signer is constructed directly; generate and the verifier's
// constructor raise the short one.
const char kRefusalLong[] = CV_ENGINE_PACKAGE " not installed. Install with: " CV_ENGINE_INSTALL;
const char kRefusalShort[] = CV_ENGINE_PACKAGE " not installed";
const char kWarning[] =
    "WARNING: Using classical RSA fallback for signatures. Install " CV_ENGINE_PACKAGE
    " for FIPS 204 compliant ML-DSA: " CV_ENGINE_INSTALL;
#else
// Shared by both refusal texts of this branch, so the long and the short one give the same cause
// and differ only in how much they say about rebuilding.
#define CV_ENGINE_ABSENT                                                                \
  CV_ENGINE_PACKAGE " not installed: this build was configured without the lattice-based " \
                    "signature engine (CORVANE_WITH_ENGINE=OFF)"
#define CV_ENGINE_REBUILD "build with CORVANE_WITH_ENGINE=ON to have it"

const char kRefusalLong[] =
    CV_ENGINE_ABSENT "; " CV_ENGINE_REBUILD ": CORVANE_WITH_ENGINE=ON make setup, or "
                     "CORVANE_WITH_ENGINE=ON pip install . where Botan 3 is installed "
                     "(bash scripts/install-deps.sh installs it)";
const char kRefusalShort[] = CV_ENGINE_ABSENT "; " CV_ENGINE_REBUILD;
const char kWarning[] =
    "WARNING: Using classical RSA fallback for signatures. This build was configured without "
    "the lattice-based signature engine (" CV_ENGINE_PACKAGE "); build with "
    "CORVANE_WITH_ENGINE=ON for ML-DSA: CORVANE_WITH_ENGINE=ON make setup";
#endif

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

inline py::object call(py::handle f, std::initializer_list<py::handle> args) {
  return cv::call(f, args);
}

// Refuses when the engine did not import (the module's current flag).
void require_engine(Call& c, const char* text) {
  // The constructors and generate come through here before they touch the engine. The key pair
  // container and the fallback class skip it, so they stay usable when the engine is absent.
  if (!cv::truthy(c.g(CV_KEY("OQS_AVAILABLE")))) throw std::runtime_error(text);
}

// PQSIG_ALGORITHMS[level] / PQSIG_ALG_NAMES[level], the maps as the module
// holds them now.
py::object mechanism_for(Call& c, py::handle level) {
  // The maps are keyed by IntEnum members, which hash and compare like their integers, so level=65
  // finds the same entry as PqsigLevel.LEVEL_65, here "Dilithium3".
  return cv::get_item(c.g(CV_KEY("PQSIG_ALGORITHMS")), level.ptr());
}
py::object label_for(Call& c, py::handle level) {
  // Same lookup in the map of public names: 65 gives "ML-DSA-65", while the engine is asked for
  // "Dilithium3".
  return cv::get_item(c.g(CV_KEY("PQSIG_ALG_NAMES")), level.ptr());
}

// oqs.Signature(mechanism[, secret_key])
py::object engine_signature(Call& c, py::handle mechanism, py::handle secret_key = py::handle()) {
  // The name `oqs` is bound in the module only when the engine import succeeded, so callers must
  // have passed require_engine first.
  py::object cls = attr(c.g(CV_KEY("oqs")), CV_KEY("Signature"));
  // Tests for a null handle, not for Python's None. The default argument is null and selects the
  // one-argument form; a None passed by a caller would be handed on as the secret key.
  if (secret_key) return call(cls, {mechanism, secret_key});
  return call(cls, {mechanism});
}

// ---------------------------------------------------------------------------
// PqsigKeyPair
// ---------------------------------------------------------------------------

py::object kp_algorithm(Call& c) { return label_for(c, attr(c[0], CV_KEY("level"))); }

// Reads the field from the instance on each call and caches nothing, so the text follows the
// field's current value.
py::object kp_public_key_b64(Call& c) {
  return cv::b64encode_text(c, attr(c[0], CV_KEY("public_key")));
}

py::object kp_private_key_b64(Call& c) {
  return cv::b64encode_text(c, attr(c[0], CV_KEY("private_key")));
}

// ---------------------------------------------------------------------------
// PqsigSigner
// ---------------------------------------------------------------------------

// Signers and verifiers run on threads that the interpreter may end at
// shutdown while they run Python code; the references these functions hold
// across a call are cv::Owned, which the forced unwind leaves alone.

py::object signer_init(Call& c) {
  // Positions follow the parameter list given to fn() for __init__; reordering one without the
  // other would mix up the key, the level and the id.
  py::handle self = c[0], private_key = c[1], level = c[2], key_id = c[3];
  require_engine(c, kRefusalLong);
  set_attr(self, CV_KEY("level"), level);
  // Truthiness decides, so both None and an empty string lead to an id derived from the key, while
  // a non-empty id is kept as given. The method is looked up on self, so a subclass can supply its
  // own derivation.
  cv::Owned kid = cv::truthy(key_id)
                      ? py::reinterpret_borrow<py::object>(key_id)
                      : cv::call_method(self, CV_KEY("_generate_key_id"), private_key);
  set_attr(self, CV_KEY("key_id"), kid.h());
  // Kept beside the engine object because export_keypair reads the raw bytes from here.
  set_attr(self, CV_KEY("_private_key"), private_key);
  cv::Owned mechanism = mechanism_for(c, level);
  cv::Owned engine = engine_signature(c, mechanism.h(), private_key);
  // Set last: if the level lookup or the engine construction fails, the instance has no _sig,
  // which sign and public_key both read.
  set_attr(self, CV_KEY("_sig"), engine.h());
  return py::none();
}

// Makes a key pair in a throwaway engine object, then builds the signer through the class it was
// called on, so a subclass gets an instance of itself. Level and key_id are passed on untouched,
// and an absent key_id is therefore derived in signer_init.
py::object signer_generate(Call& c) {
  py::handle cls = c[0], level = c[1], key_id = c[2];
  require_engine(c, kRefusalShort);
  cv::Owned mechanism = mechanism_for(c, level);
  // Built without a secret key, since the pair does not exist until generate_keypair has run on
  // this object.
  cv::Owned temporary = engine_signature(c, mechanism.h());
  cv::Owned public_key = cv::call_method(temporary.h(), CV_KEY("generate_keypair"));
  // Has to follow generate_keypair on the same object, as that call creates the secret key
  // exported here.
  cv::Owned secret_key = cv::call_method(temporary.h(), CV_KEY("export_secret_key"));
  // `temporary` lives until the signer is made, so the engine object the
  // signer makes from the exported key shares its loaded key pair instead of
  // decoding the key again.
  return call(cls, {secret_key.h(), level, key_id});
}

// Registered as a static method, so c[0] is the key bytes and not an instance. The id is
// "cv-pqsig-" plus the first 16 hex digits of the SHA-256 digest: one starting 0123456789abcdef
// gives "cv-pqsig-0123456789abcdef", 25 characters. The same key bytes give the same id each time.
py::object signer_generate_key_id(Call& c) {
  py::str hex = cv::sha256_hex(c, c[0]);
  // PyUnicode_Substring returns a new reference, which steal takes over without adding another
  // count.
  py::object head = cv::steal(PyUnicode_Substring(hex.ptr(), 0, 16));
  // The temporary prefix string lives until the end of this full expression, so its pointer stays
  // valid during the concatenation.
  return cv::steal(PyUnicode_Concat(py::str("cv-pqsig-").ptr(), head.ptr()));
}

// The signer stores no public key of its own; each read asks the engine object to export it from
// the loaded pair.
py::object signer_public_key(Call& c) {
  return cv::call_method(attr(c[0], CV_KEY("_sig")), CV_KEY("export_public_key"));
}

// Serves as the algorithm property of both the signer and the verifier; all it needs from the
// instance is a level attribute.
py::object level_algorithm(Call& c) { return label_for(c, attr(c[0], CV_KEY("level"))); }

py::object signer_sign(Call& c) {
  // Holds its own reference, so the engine object outlives the call even if _sig is rebound on the
  // instance meanwhile.
  cv::Owned engine = attr(c[0], CV_KEY("_sig"));
  return cv::call_method(engine.h(), CV_KEY("sign"), c[1]);
}

py::object signer_sign_b64(Call& c) {
  // Goes through the instance's sign method instead of the engine, so an overridden sign also
  // determines the base64 form.
  cv::Owned signature = cv::call_method(c[0], CV_KEY("sign"), c[1]);
  return cv::b64encode_text(c, signature.h());
}

py::object signer_export_keypair(Call& c) {
  py::handle self = c[0];
  // This is the property, so the bytes come from the engine, whereas the other three values are
  // plain attributes set by the constructor.
  py::object public_key = attr(self, CV_KEY("public_key"));
  py::object private_key = attr(self, CV_KEY("_private_key"));
  py::object level = attr(self, CV_KEY("level"));
  py::object key_id = attr(self, CV_KEY("key_id"));
  // Passes the values by keyword, so the call depends on the field names of PqsigKeyPair and not
  // on their order. The class is looked up in the module at call time.
  return cv::call_kw(c.g(CV_KEY("PqsigKeyPair")),
                     {CV_KEY("public_key"), CV_KEY("private_key"), CV_KEY("level"),
                      CV_KEY("key_id")},
                     {public_key, private_key, level, key_id});
}

// ---------------------------------------------------------------------------
// PqsigVerifier
// ---------------------------------------------------------------------------

py::object verifier_init(Call& c) {
  py::handle self = c[0], public_key = c[1], level = c[2];
  require_engine(c, kRefusalShort);
  set_attr(self, CV_KEY("level"), level);
  // Only stored here; verify hands it to the engine with each signature, so the constructor does
  // not examine the key itself.
  set_attr(self, CV_KEY("_public_key"), public_key);
  cv::Owned mechanism = mechanism_for(c, level);
  // No secret key is passed: verification needs just the mechanism, and the public key arrives as
  // an argument of the engine's verify.
  cv::Owned engine = engine_signature(c, mechanism.h());
  set_attr(self, CV_KEY("_sig"), engine.h());
  return py::none();
}

py::object verifier_from_b64(Call& c) {
  // Runs outside any exception guard, so a decoding error reaches the caller, unlike in
  // verify_b64, where it leads to False.
  py::object public_key = cv::b64decode(c, c[1]);
  return call(c[0], {public_key, c[2]});
}

py::object verifier_verify(Call& c) {
  // The attribute reads sit inside the guarded lambda along with the engine call, so a failure in
  // any of them yields False. False thus means either that the signature was rejected or that the
  // check could not be completed.
  return cv::or_on_exception(
      [&] {
        py::handle self = c[0];
        cv::Owned sig = attr(self, CV_KEY("_sig"));
        cv::Owned public_key = attr(self, CV_KEY("_public_key"));
        return cv::call_method(sig.h(), CV_KEY("verify"), c[1], c[2], public_key.h());
      },
      Py_False);
}

py::object verifier_verify_b64(Call& c) {
  return cv::or_on_exception(
      [&] {
        // Decoded inside the guard, so text that fails to decode counts as a signature that does
        // not verify. The message in c[1] is raw bytes and is not decoded.
        cv::Owned signature = cv::b64decode(c, c[2]);
        return cv::call_method(c[0], CV_KEY("verify"), c[1], signature.h());
      },
      Py_False);
}

// ---------------------------------------------------------------------------
// PqsigFallback
// ---------------------------------------------------------------------------

py::object fallback_is_available(Call& c) { return c.g(CV_KEY("OQS_AVAILABLE")); }

// Does not consult OQS_AVAILABLE: the text is the same whether or not the engine was imported, so
// callers use is_available to tell the cases apart.
py::object fallback_get_warning(Call&) { return py::str(kWarning); }

// ---------------------------------------------------------------------------
// Definitions
// ---------------------------------------------------------------------------

// `import corvane.core.pqc._dilithium as oqs`, when the engine is there.
void import_engine(cv::Module& m) {
  // Returns the innermost module of the dotted path as a new reference, or null with a Python
  // error set.
  PyObject* engine = PyImport_ImportModule(CV_ENGINE_PACKAGE);
  if (engine) {
    m.set("oqs", py::reinterpret_steal<py::object>(engine));
    m.set("OQS_AVAILABLE", Py_True);
    return;
  }
  // ImportError also covers ModuleNotFoundError and an extension module whose shared libraries
  // fail to load. Any other exception comes from a real failure inside the engine and is passed on
  // instead of being read as "absent".
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) cv::throw_error();
  // The error must be cleared before the interpreter is used again, or a later call would appear
  // to fail with it.
  PyErr_Clear();
  // `oqs` stays unbound on this path; the flag is what keeps engine_signature from being reached.
  m.set("OQS_AVAILABLE", Py_False);
}

}  // namespace

CORVANE_MODULE(pqsig) {
  m.doc(kModuleDoc);
  m.import("base64");
  m.import("hashlib");
  m.from_import("dataclasses", {"dataclass"});
  m.from_import("typing", {"Optional", "Tuple", "Union"});
  m.from_import("enum", {"IntEnum"});
  // Finishes normally when the engine is absent, so the module still loads and its classes exist;
  // the refusal comes when a signer or verifier is made.
  import_engine(m);

  const py::object str_t = builtin("str"), bytes_t = builtin("bytes"), bool_t = builtin("bool");
  // Needs the typing import above to have run, since Optional is fetched from the module's own
  // names.
  const py::object optional_str = subscript(m.get("Optional"), str_t);
  const py::object none = py::none();

  // Levels and maps.
  py::object PqsigLevel = cv::make_enum(
      m, m.get("IntEnum"), "PqsigLevel",
      {{"LEVEL_44", py::int_(44)}, {"LEVEL_65", py::int_(65)}, {"LEVEL_87", py::int_(87)}},
      "ML-DSA security levels per FIPS 204.");
  m.set("PqsigLevel", PqsigLevel);
  // The members serve as map keys, and L65 also as the default level in the signatures below, so
  // the enum has to be built before both.
  const py::object L44 = attr(PqsigLevel, CV_KEY("LEVEL_44"));
  const py::object L65 = attr(PqsigLevel, CV_KEY("LEVEL_65"));
  const py::object L87 = attr(PqsigLevel, CV_KEY("LEVEL_87"));
  {
    // A new level needs an enum member and an entry in both maps: this one is read while a signer
    // or verifier is built, the other only when an algorithm property is read.
    py::dict algorithms;
    algorithms[L44] = py::str("Dilithium2");
    algorithms[L65] = py::str("Dilithium3");
    algorithms[L87] = py::str("Dilithium5");
    m.set("PQSIG_ALGORITHMS", algorithms);
    py::dict names;
    names[L44] = py::str("ML-DSA-44");
    names[L65] = py::str("ML-DSA-65");
    names[L87] = py::str("ML-DSA-87");
    m.set("PQSIG_ALG_NAMES", names);
  }

  // PqsigKeyPair.
  py::object PqsigKeyPair;
  {
    cv::ClassBuilder b(m, "PqsigKeyPair", "ML-DSA key pair container.");
    b.field("public_key", bytes_t);
    py::dict hidden;
    // Keeps the secret key out of the generated repr, so printing or logging a key pair does not
    // show it.
    hidden["repr"] = py::bool_(false);
    b.field_with("private_key", bytes_t, hidden);
    b.field("level", PqsigLevel);
    b.field("key_id", str_t);
    b.property(fn("algorithm", kp_algorithm, {"self"}, str_t, "Return FIPS 204 algorithm name."));
    b.method(fn("public_key_b64", kp_public_key_b64, {"self"}, str_t,
                "Return base64-encoded public key."));
    b.method(fn("private_key_b64", kp_private_key_b64, {"self"}, str_t,
                "Return base64-encoded private key."));
    // Assigned to a variable outside this block because the signer's export_keypair uses the class
    // as its return annotation.
    PqsigKeyPair = b.dataclass();
    m.set("PqsigKeyPair", PqsigKeyPair);
  }

  // PqsigSigner.
  {
    cv::ClassBuilder b(m, "PqsigSigner",
                       "ML-DSA Signer for license artifacts.\n"
                       "\n"
                       "Uses CRYSTALS-Dilithium via liboqs for FIPS 204 compliant signatures.\n"
                       "\n"
                       "Attributes:\n"
                       "    level: Security level\n"
                       "    key_id: Key identifier for key registry");
    b.method(fn("__init__", signer_init,
                {"self", {"private_key", bytes_t}, {"level", PqsigLevel, L65},
                 {"key_id", optional_str, none}},
                py::object(),
                "Initialize signer with private key.\n"
                "\n"
                "Args:\n"
                "    private_key: Raw ML-DSA secret key bytes\n"
                "    level: Security level (default: ML-DSA-65)\n"
                "    key_id: Optional key identifier (derived from the key when empty)"));
    // The return annotation is a string because the class object does not exist until b.plain()
    // has run.
    b.classmethod(fn("generate", signer_generate,
                     {"cls", {"level", PqsigLevel, L65}, {"key_id", optional_str, none}},
                     py::str("PqsigSigner"),
                     "Generate new ML-DSA key pair and return signer.\n"
                     "\n"
                     "Args:\n"
                     "    level: Security level (default: ML-DSA-65)\n"
                     "    key_id: Optional key identifier\n"
                     "\n"
                     "Returns:\n"
                     "    A new signer holding the new secret key"));
    // Static, so signer_init can call it through self while passing just the key bytes.
    b.staticmethod(fn("_generate_key_id", signer_generate_key_id, {{"key_bytes", bytes_t}}, str_t,
                      "Generate key ID from key material."));
    b.property(fn("public_key", signer_public_key, {"self"}, bytes_t, "Return public key bytes."));
    b.property(fn("algorithm", level_algorithm, {"self"}, str_t, "Return algorithm identifier."));
    b.method(fn("sign", signer_sign, {"self", {"message", bytes_t}}, bytes_t,
                "Sign a message.\n"
                "\n"
                "Args:\n"
                "    message: Bytes to sign\n"
                "\n"
                "Returns:\n"
                "    Raw ML-DSA signature bytes"));
    b.method(fn("sign_b64", signer_sign_b64, {"self", {"message", bytes_t}}, str_t,
                "Sign a message and return base64-encoded signature."));
    b.method(fn("export_keypair", signer_export_keypair, {"self"}, PqsigKeyPair,
                "Export key pair for storage."));
    m.set("PqsigSigner", b.plain());
  }

  // PqsigVerifier.
  {
    cv::ClassBuilder b(m, "PqsigVerifier",
                       "ML-DSA Verifier for license artifacts.\n"
                       "\n"
                       "Verifies FIPS 204 compliant signatures.\n"
                       "\n"
                       "Attributes:\n"
                       "    level: Security level (must match signer)");
    b.method(fn("__init__", verifier_init,
                {"self", {"public_key", bytes_t}, {"level", PqsigLevel, L65}}, py::object(),
                "Initialize verifier with public key.\n"
                "\n"
                "Args:\n"
                "    public_key: Raw ML-DSA public key bytes\n"
                "    level: Security level (must match signer)"));
    b.classmethod(fn("from_b64", verifier_from_b64,
                     {"cls", {"public_key_b64", str_t}, {"level", PqsigLevel, L65}},
                     py::str("PqsigVerifier"),
                     "Create verifier from base64-encoded public key."));
    b.property(fn("algorithm", level_algorithm, {"self"}, str_t, "Return algorithm identifier."));
    b.method(fn("verify", verifier_verify,
                {"self", {"message", bytes_t}, {"signature", bytes_t}}, bool_t,
                "Verify a signature.\n"
                "\n"
                "Args:\n"
                "    message: Original message bytes\n"
                "    signature: Raw ML-DSA signature bytes\n"
                "\n"
                "Returns:\n"
                "    True if the signature is valid, False otherwise"));
    b.method(fn("verify_b64", verifier_verify_b64,
                {"self", {"message", bytes_t}, {"signature_b64", str_t}}, bool_t,
                "Verify a base64-encoded signature."));
    m.set("PqsigVerifier", b.plain());
  }

  // PqsigFallback.
  {
    cv::ClassBuilder b(m, "PqsigFallback",
                       "Fallback implementation using classical cryptography.\n"
                       "\n"
                       "WARNING: This does NOT provide the protection of the lattice-based\n"
                       "(post-quantum) signatures. Use only for testing, or when the\n"
                       "lattice-based signature engine (corvane.core.pqc._dilithium, on\n"
                       "Botan 3) is unavailable and that loss of protection is accepted.");
    b.staticmethod(fn("is_available", fallback_is_available, {}, bool_t,
                      "Check if real ML-DSA is available."));
    b.staticmethod(fn("get_warning", fallback_get_warning, {}, str_t,
                      "Return warning message about fallback mode."));
    m.set("PqsigFallback", b.plain());
  }
}
