// Hybrid signatures: RSA-PSS together with ML-DSA over the same bytes, with
// a SHA3-512 digest in the lattice-based place when ML-DSA is unavailable.
#include "corvane/_native/runtime.hpp"

namespace {

namespace py = pybind11;
using cv::Call;
using cv::FnSpec;
using cv::Param;
using cv::put;
using cv::attr;
using cv::set_attr;
using cv::builtin;
using cv::subscript;
using cv::fn;

const char kModuleDoc[] =
    "Hybrid signatures: RSA-PSS (SHA-256) together with ML-DSA.\n"
    "\n"
    "Every message is signed twice, classically and with the lattice-based\n"
    "scheme, so a signature stays sound while either scheme holds. Without the\n"
    "lattice-based engine the signer puts a SHA3-512 digest of the message,\n"
    "labelled \"SHA3-512-FALLBACK\", in the place of the ML-DSA signature.";

// Goes into `alg_classic` of each new signature and of the public key bundle, and is the default
// when a dictionary has no such entry. The verifier does not read that field: its RSA scheme is
// fixed in the code, so a different label changes nothing there.
const char kAlgClassic[] = "RSA-PSS-SHA256";
// Written by signer_sign and compared in verifier_verify, so the text is part of the stored
// format: after a change, signatures made earlier would no longer match it.
const char kAlgFallback[] = "SHA3-512-FALLBACK";

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

// hashes.SHA256(), through the module's `hashes`.
py::object sha256(Call& c) {
  cv::Owned hashes = c.g(CV_KEY("hashes"));
  cv::Owned cls = attr(hashes.h(), CV_KEY("SHA256"));
  return cv::steal(PyObject_CallNoArgs(cls.get()));
}

// padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.MAX_LENGTH)
py::object pss_max_salt(Call& c) {
  // Signing and verifying both build their padding here, and they have to agree: MAX_LENGTH makes
  // the salt as long as the key allows, and the verifier expects exactly that length. With a
  // 4096-bit key and SHA-256 it is 512 - 32 - 2 = 478 bytes.
  cv::Owned padding = c.g(CV_KEY("padding"));
  cv::Owned pss = attr(padding.h(), CV_KEY("PSS"));
  cv::Owned mgf1 = attr(padding.h(), CV_KEY("MGF1"));
  // This hash serves the mask function only; the callers pass a second SHA256 instance for the
  // message digest.
  cv::Owned hash = sha256(c);
  cv::Owned mgf = cv::call(mgf1.h(), {hash.h()});
  cv::Owned salt = attr(pss.h(), CV_KEY("MAX_LENGTH"));
  return cv::call_kw(pss.h(), {CV_KEY("mgf"), CV_KEY("salt_length")}, {mgf.h(), salt.h()});
}

// ---------------------------------------------------------------------------
// HybridSignature
// ---------------------------------------------------------------------------

PyObject* const* signature_keys() {
  // The strings are interned once, on the first call, and later calls return the same array.
  // Callers pair keys[0] to keys[4] with values by position, so a new field has to be added here,
  // in both call_kw lists that use the array, in the loop bound of sig_to_dict and in the class
  // definition.
  static PyObject* const keys[5] = {cv::intern("sig_classic"), cv::intern("sig_pqc"),
                                    cv::intern("alg_classic"), cv::intern("alg_pqc"),
                                    cv::intern("kid")};
  return keys;
}

py::object sig_to_dict(Call& c) {
  PyObject* const* keys = signature_keys();
  py::dict d;
  // The values are read as attributes and stored under the same names, so the dictionary feeds
  // straight back into sig_from_dict. Python dictionaries keep insertion order, so the entries run
  // from sig_classic to kid.
  for (int i = 0; i < 5; ++i) put(d, keys[i], attr(c[0], keys[i]));
  return d;
}

py::object sig_from_dict(Call& c) {
  py::handle cls = c[0], data = c[1];
  // The two signature halves are read without a default, while the labels and the key id have one:
  // a dictionary holding only the two halves gives "RSA-PSS-SHA256", "ML-DSA-65" and an empty kid.
  // Other entries are not looked at.
  py::object sig_classic = cv::get_item(data, CV_KEY("sig_classic"));
  py::object sig_pqc = cv::get_item(data, CV_KEY("sig_pqc"));
  py::object alg_classic =
      cv::dict_get_or(data, CV_KEY("alg_classic"), [] { return py::str(kAlgClassic); });
  py::object alg_pqc = cv::dict_get_or(data, CV_KEY("alg_pqc"), [] { return py::str("ML-DSA-65"); });
  py::object kid = cv::dict_get_or(data, CV_KEY("kid"), [] { return py::str(""); });
  PyObject* const* keys = signature_keys();
  // Calling cls rather than the module's HybridSignature lets a subclass build its own type. The
  // dataclass fields have no defaults, so all five are passed.
  return cv::call_kw(cls, {keys[0], keys[1], keys[2], keys[3], keys[4]},
                     {sig_classic, sig_pqc, alg_classic, alg_pqc, kid});
}

// ---------------------------------------------------------------------------
// HybridSigner
// ---------------------------------------------------------------------------

py::object signer_init(Call& c) {
  py::handle self = c[0], rsa_key = c[1], pqsig_key = c[2], level = c[3], key_id = c[4];
  set_attr(self, CV_KEY("_rsa_key"), rsa_key);
  set_attr(self, CV_KEY("_key_id"), key_id);
  set_attr(self, CV_KEY("_pqsig_level"), level);
  // None is stored first so that the attribute exists whether or not a signer is made below;
  // signer_sign, signer_has_pqc and the key export read it without checking that it is there.
  set_attr(self, CV_KEY("_pqsig_signer"), Py_None);
  // Both conditions are truth tests, so empty key bytes count like None and leave this object
  // without an ML-DSA signer.
  if (cv::truthy(pqsig_key) && cv::truthy(c.g(CV_KEY("OQS_AVAILABLE")))) {
    // PqsigSigner derives an id of its own when key_id is empty. This object's _key_id stays empty
    // then, and that is the one written as kid into signatures and the bundle.
    py::object signer = cv::call(c.g(CV_KEY("PqsigSigner")), {pqsig_key, level, key_id});
    set_attr(self, CV_KEY("_pqsig_signer"), signer);
  }
  return py::none();
}

py::object signer_generate(Call& c) {
  py::handle cls = c[0], key_id = c[1], key_size = c[2], level = c[3];
  py::object backend = cv::steal(PyObject_CallNoArgs(c.g(CV_KEY("default_backend")).ptr()));
  py::object exponent = py::int_(65537);
  py::object rsa_key = cv::call_kw(attr(c.g(CV_KEY("rsa")), CV_KEY("generate_private_key")),
                                   {CV_KEY("public_exponent"), CV_KEY("key_size"), CV_KEY("backend")},
                                   {exponent, key_size, backend});
  // None stays in place when the engine is absent; signer_init then creates no ML-DSA signer and
  // signer_sign takes the digest branch.
  py::object pqsig_key = py::none();
  if (cv::truthy(c.g(CV_KEY("OQS_AVAILABLE")))) {
    // This signer only serves to generate a key pair. Its secret key bytes go to the constructor
    // below, which makes the lasting PqsigSigner from them with the caller's key_id; the id
    // derived for the temporary one is dropped with it.
    py::object temporary = cv::call_method(c.g(CV_KEY("PqsigSigner")), CV_KEY("generate"), level);
    pqsig_key = attr(temporary, CV_KEY("_private_key"));
  }
  // The order is that of __init__ (RSA key, ML-DSA key, level, id), which differs from this
  // method's own parameters, where key_id comes first.
  return cv::call(cls, {rsa_key, pqsig_key, level, key_id});
}

py::object signer_key_id(Call& c) { return attr(c[0], CV_KEY("_key_id")); }

py::object signer_has_pqc(Call& c) {
  // Compares with None, whereas signer_sign tests truth. The two agree because PqsigSigner defines
  // neither __bool__ nor __len__, so an instance counts as true.
  return py::bool_(!attr(c[0], CV_KEY("_pqsig_signer")).is_none());
}

py::object signer_sign(Call& c) {
  py::handle self = c[0], message = c[1];
  // Classical half first. Signing runs on threads that the interpreter may
  // end at shutdown in the middle of Python code: what is held across a call
  // is cv::Owned, which the forced unwind leaves alone.
  cv::Owned rsa_key = attr(self, CV_KEY("_rsa_key"));
  cv::Owned sign = attr(rsa_key.h(), CV_KEY("sign"));
  cv::Owned pss = pss_max_salt(c);
  cv::Owned hash = sha256(c);
  // The RSA key hashes the message itself, so it gets the raw bytes plus the hash to use. PSS
  // draws a fresh random salt, so signing the same message twice gives different values of
  // sig_classic.
  cv::Owned rsa_signature = cv::call(sign.h(), {message, pss.h(), hash.h()});
  cv::Owned sig_classic = cv::b64encode_text(c, rsa_signature.h());

  // Declared outside the branches because both have to fill them: the record below needs a value
  // and a label whichever way was taken.
  cv::Owned sig_pqc, alg_pqc;
  cv::Owned pqsig = attr(self, CV_KEY("_pqsig_signer"));
  if (cv::truthy(pqsig.h())) {
    // sign_b64 returns base64 text already, unlike the RSA signature above and the digest below,
    // which are encoded in this function. The label follows the signer's level, such as
    // "ML-DSA-65" for level 65.
    sig_pqc = cv::call_method(pqsig.h(), CV_KEY("sign_b64"), message);
    alg_pqc = attr(pqsig.h(), CV_KEY("algorithm"));
  } else {
    cv::Owned hashlib = cv::steal(PyImport_ImportModule("hashlib"));
    // The digest is taken over the message alone, with no key. Its 64 bytes become 88 base64
    // characters, and the label set below is what tells a reader of the record that sig_pqc holds
    // a digest.
    cv::Owned hasher = cv::call_method(hashlib.h(), CV_KEY("sha3_512"), message);
    cv::Owned digest = cv::call_method(hasher.h(), CV_KEY("digest"));
    sig_pqc = cv::b64encode_text(c, digest.h());
    alg_pqc = py::str(kAlgFallback);
  }
  PyObject* const* keys = signature_keys();
  cv::Owned record_cls = c.g(CV_KEY("HybridSignature"));
  cv::Owned alg_classic = py::str(kAlgClassic);
  cv::Owned key_id = attr(self, CV_KEY("_key_id"));
  return cv::call_kw(record_cls.h(), {keys[0], keys[1], keys[2], keys[3], keys[4]},
                     {sig_classic.h(), sig_pqc.h(), alg_classic.h(), alg_pqc.h(), key_id.h()});
}

py::object signer_export_public_keys(Call& c) {
  py::handle self = c[0];
  py::object public_key = cv::call_method(attr(self, CV_KEY("_rsa_key")), CV_KEY("public_key"));
  py::object serialization = c.g(CV_KEY("serialization"));
  // PEM with SubjectPublicKeyInfo is a form that load_pem_public_key reads in verifier_from_pem.
  // public_bytes gives bytes, hence the ASCII decoding that turns the key into text for the
  // bundle.
  py::object pem_encoding = attr(attr(serialization, CV_KEY("Encoding")), CV_KEY("PEM"));
  py::object spki = attr(attr(serialization, CV_KEY("PublicFormat")), CV_KEY("SubjectPublicKeyInfo"));
  py::object pem = cv::call_kw(attr(public_key, CV_KEY("public_bytes")),
                               {CV_KEY("encoding"), CV_KEY("format")}, {pem_encoding, spki});
  py::object pem_text = cv::call_method(pem, CV_KEY("decode"), py::str("ascii"));

  py::dict bundle;
  put(bundle, CV_KEY("kid"), attr(self, CV_KEY("_key_id")));
  put(bundle, CV_KEY("rsa_public_key"), pem_text);
  put(bundle, CV_KEY("alg_classic"), py::str(kAlgClassic));
  py::object pqsig = attr(self, CV_KEY("_pqsig_signer"));
  // The two ML-DSA entries appear only when there is an ML-DSA signer, so a reader of the bundle
  // has to allow for their absence.
  if (cv::truthy(pqsig)) {
    // The key pair object also carries the secret key; only its public half is copied into the
    // bundle. The base64 text fits the pqsig_public_b64 argument of from_pem, which takes the
    // level separately, as the bundle holds just the label.
    py::object keypair = cv::call_method(pqsig, CV_KEY("export_keypair"));
    put(bundle, CV_KEY("pqsig_public_key"), cv::call_method(keypair, CV_KEY("public_key_b64")));
    put(bundle, CV_KEY("alg_pqc"), attr(pqsig, CV_KEY("algorithm")));
  }
  return bundle;
}

// ---------------------------------------------------------------------------
// HybridVerifier
// ---------------------------------------------------------------------------

py::object verifier_init(Call& c) {
  py::handle self = c[0], rsa_key = c[1], pqsig_key = c[2], level = c[3], require = c[4];
  set_attr(self, CV_KEY("_rsa_key"), rsa_key);
  set_attr(self, CV_KEY("_require_pqc"), require);
  // As in the signer, None is stored first so that verifier_verify can read the attribute when no
  // ML-DSA verifier is made below.
  set_attr(self, CV_KEY("_pqsig_verifier"), Py_None);
  if (cv::truthy(pqsig_key) && cv::truthy(c.g(CV_KEY("OQS_AVAILABLE")))) {
    // The level is not taken from the key: it selects the engine mechanism and has to be the one
    // the signer used.
    py::object verifier = cv::call(c.g(CV_KEY("PqsigVerifier")), {pqsig_key, level});
    set_attr(self, CV_KEY("_pqsig_verifier"), verifier);
  }
  return py::none();
}

py::object verifier_from_pem(Call& c) {
  py::handle cls = c[0], rsa_pem = c[1], pqsig_b64 = c[2], level = c[3], require = c[4];
  // The loader wants bytes, and PEM is ASCII text; a character outside ASCII raises here. Errors
  // in this method reach the caller, unlike those in the classical half of verify, which become
  // False.
  py::object pem = cv::call_method(rsa_pem, CV_KEY("encode"), py::str("ascii"));
  py::object backend = cv::steal(PyObject_CallNoArgs(c.g(CV_KEY("default_backend")).ptr()));
  py::object rsa_key = cv::call(attr(c.g(CV_KEY("serialization")), CV_KEY("load_pem_public_key")),
                                {pem}, {CV_KEY("backend")}, {backend});
  py::object pqsig_key = py::none();
  // Both None and an empty string leave pqsig_key as None, which makes a verifier without an
  // ML-DSA key.
  if (cv::truthy(pqsig_b64)) pqsig_key = cv::b64decode(c, pqsig_b64);
  return cv::call(cls, {rsa_key, pqsig_key, level, require});
}

py::object verifier_verify(Call& c) {
  py::handle self = c[0], message = c[1], signature = c[2];
  // Classical half: every ordinary error is a false result.
  // As in signing, what is held across a call is cv::Owned.
  cv::Owned classic_ok = cv::or_on_exception(
      [&] {
        // Reading and decoding the signature sit inside the guard too, so a missing attribute or
        // text that does not decode gives False, just like a wrong signature.
        cv::Owned sig_text = attr(signature, CV_KEY("sig_classic"));
        cv::Owned sig_bytes = cv::b64decode(c, sig_text.h());
        cv::Owned rsa_key = attr(self, CV_KEY("_rsa_key"));
        cv::Owned verify = attr(rsa_key.h(), CV_KEY("verify"));
        cv::Owned pss = pss_max_salt(c);
        cv::Owned hash = sha256(c);
        // The RSA key's verify returns None for a good signature and raises InvalidSignature for a
        // bad one, so its result is not looked at: reaching the next line is the success.
        cv::Owned result = cv::call(verify.h(), {sig_bytes.h(), message, pss.h(), hash.h()});
        return py::reinterpret_borrow<py::object>(Py_True);
      },
      Py_False);
  // An identity test is enough, as the guard yields either the Py_True of the lambda or Py_False.
  // A failed RSA half ends the check here, before the ML-DSA half is tried.
  if (classic_ok.get() != Py_True) return py::bool_(false);

  cv::Owned pqsig = attr(self, CV_KEY("_pqsig_verifier"));
  // With an ML-DSA verifier both halves have to hold, and its answer is final. The label in
  // alg_pqc is not consulted on this path: a fallback digest is checked as an ML-DSA signature,
  // and its 64 bytes fail.
  if (cv::truthy(pqsig.h())) {
    cv::Owned sig_pqc = attr(signature, CV_KEY("sig_pqc"));
    cv::Owned ok = cv::call_method(pqsig.h(), CV_KEY("verify_b64"), message, sig_pqc.h());
    return py::bool_(cv::truthy(ok.h()));
  }
  if (cv::truthy(attr(self, CV_KEY("_require_pqc")))) {
    py::object alg_pqc = attr(signature, CV_KEY("alg_pqc"));
    py::object fallback = py::str(kAlgFallback);
    py::object unequal = cv::steal(PyObject_RichCompare(alg_pqc.ptr(), fallback.ptr(), Py_NE));
    return py::bool_(!cv::truthy(unequal));
  }
  return py::bool_(true);
}

py::object verifier_verify_dict(Call& c) {
  // Both steps go through Python attributes, so a subclass that overrides verify is honoured. The
  // conversion runs before verify and outside its guard, so an error raised by from_dict reaches
  // the caller.
  py::object record = cv::call_method(c.g(CV_KEY("HybridSignature")), CV_KEY("from_dict"), c[2]);
  return cv::call_method(c[0], CV_KEY("verify"), c[1], record);
}

// ---------------------------------------------------------------------------
// Definitions
// ---------------------------------------------------------------------------

}  // namespace

// Imports come first because annotations and defaults are built from them, and HybridSignature
// precedes the two classes whose methods name it. The functions above fetch the names bound here
// with c.g when they are called.
CORVANE_MODULE(hybrid) {
  m.doc(kModuleDoc);
  m.import("base64");
  m.from_import("dataclasses", {"dataclass"});
  m.from_import("typing", {"Optional", "Dict", "Any"});
  m.from_import("cryptography.hazmat.primitives", {"hashes", "serialization"});
  m.from_import("cryptography.hazmat.primitives.asymmetric", {"rsa", "padding"});
  m.from_import("cryptography.hazmat.backends", {"default_backend"});
  m.from_import("cryptography.exceptions", {"InvalidSignature"});
  // Importing pqsig runs its setup first, including the search for the engine, so OQS_AVAILABLE is
  // already settled when it is bound here.
  m.from_import_relative("pqsig", {"PqsigSigner", "PqsigVerifier", "PqsigLevel", "OQS_AVAILABLE"});

  const py::object str_t = builtin("str"), bytes_t = builtin("bytes"), bool_t = builtin("bool"),
                   int_t = builtin("int");
  const py::object Optional = m.get("Optional"), Dict = m.get("Dict");
  const py::object dict_str_str = subscript(Dict, py::make_tuple(str_t, str_t));
  const py::object optional_bytes = subscript(Optional, bytes_t);
  const py::object optional_str = subscript(Optional, str_t);
  const py::object PqsigLevel = m.get("PqsigLevel");
  // One enum member serves as the default level of both signer and verifier, so a pair made
  // without naming a level matches.
  const py::object L65 = attr(PqsigLevel, CV_KEY("LEVEL_65"));
  const py::object rsa = m.get("rsa");
  const py::object none = py::none();

  // HybridSignature.
  py::object HybridSignature;
  {
    cv::ClassBuilder b(m, "HybridSignature",
                       "Hybrid signature: an RSA-PSS and an ML-DSA signature of the same bytes.\n"
                       "\n"
                       "Attributes:\n"
                       "    sig_classic: Base64 RSA-PSS signature\n"
                       "    sig_pqc: Base64 ML-DSA signature (or SHA3-512 digest in fallback mode)\n"
                       "    alg_classic: Classical algorithm label\n"
                       "    alg_pqc: Lattice-based algorithm label (or \"SHA3-512-FALLBACK\")\n"
                       "    kid: Identifier of the signing key");
    // The dataclass constructor takes positional arguments in this order, which is also the order
    // of signature_keys().
    for (const char* name : {"sig_classic", "sig_pqc", "alg_classic", "alg_pqc", "kid"}) {
      b.field(name, str_t);
    }
    b.method(fn("to_dict", sig_to_dict, {"self"}, dict_str_str, "Serialize to dictionary."));
    // The return type is given as a string because the class object does not exist until
    // b.dataclass() below.
    b.classmethod(fn("from_dict", sig_from_dict, {"cls", {"data", dict_str_str}},
                     py::str("HybridSignature"), "Deserialize from dictionary."));
    // Kept in a variable because the annotations of sign and verify further down use the class
    // object itself.
    HybridSignature = b.dataclass();
    m.set("HybridSignature", HybridSignature);
  }

  // HybridSigner.
  {
    cv::ClassBuilder b(m, "HybridSigner",
                       "Hybrid signer: RSA-PSS together with ML-DSA.\n"
                       "\n"
                       "Signs every message with both schemes. Without the lattice-based engine\n"
                       "the ML-DSA half is replaced by a SHA3-512 digest of the message,\n"
                       "labelled \"SHA3-512-FALLBACK\", which is no signature.");
    // The position of a parameter in this list is its index in Call: self is c[0], rsa_private_key
    // c[1], and so on to key_id as c[4]. The C++ function reads by index, so this list and
    // signer_init have to change together.
    b.method(fn("__init__", signer_init,
                {"self", {"rsa_private_key", attr(rsa, CV_KEY("RSAPrivateKey"))},
                 {"pqsig_private_key", optional_bytes, none},
                 {"pqsig_level", PqsigLevel, L65},
                 {"key_id", str_t, py::str("")}},
                py::object(),
                "Initialize hybrid signer.\n"
                "\n"
                "Args:\n"
                "    rsa_private_key: RSA private key (4096 bits recommended)\n"
                "    pqsig_private_key: ML-DSA secret key bytes (None: classical only)\n"
                "    pqsig_level: ML-DSA security level\n"
                "    key_id: Key identifier written into every signature"));
    // With no arguments this gives a 4096-bit RSA key, level 65 and an empty id.
    b.classmethod(fn("generate", signer_generate,
                     {"cls", {"key_id", str_t, py::str("")}, {"rsa_key_size", int_t, py::int_(4096)},
                      {"pqsig_level", PqsigLevel, L65}},
                     py::str("HybridSigner"),
                     "Generate new RSA and ML-DSA keys and return a signer."));
    b.property(fn("key_id", signer_key_id, {"self"}, str_t, "Return the key identifier."));
    b.property(fn("has_pqc", signer_has_pqc, {"self"}, bool_t,
                  "Return True when signatures carry an ML-DSA half."));
    b.method(fn("sign", signer_sign, {"self", {"message", bytes_t}}, HybridSignature,
                "Sign a message with both RSA-PSS and ML-DSA.\n"
                "\n"
                "Args:\n"
                "    message: Bytes to sign\n"
                "\n"
                "Returns:\n"
                "    HybridSignature with both signatures"));
    b.method(fn("export_public_keys", signer_export_public_keys, {"self"}, dict_str_str,
                "Export the public keys for verifiers."));
    m.set("HybridSigner", b.plain());
  }

  // HybridVerifier.
  {
    cv::ClassBuilder b(m, "HybridVerifier",
                       "Hybrid verifier: checks the RSA-PSS and the ML-DSA half of a signature.");
    b.method(fn("__init__", verifier_init,
                {"self", {"rsa_public_key", attr(rsa, CV_KEY("RSAPublicKey"))},
                 {"pqsig_public_key", optional_bytes, none},
                 {"pqsig_level", PqsigLevel, L65},
                 {"require_pqc", bool_t, py::bool_(true)}},
                py::object(),
                "Initialize hybrid verifier.\n"
                "\n"
                "Args:\n"
                "    rsa_public_key: RSA public key\n"
                "    pqsig_public_key: ML-DSA public key bytes (None: classical only)\n"
                "    pqsig_level: ML-DSA security level (must match signer)\n"
                "    require_pqc: Without an ML-DSA key, accept only fallback-labelled signatures"));
    // Both keys arrive as text here, while the constructor takes a key object and raw bytes;
    // verifier_from_pem converts between the two.
    b.classmethod(fn("from_pem", verifier_from_pem,
                     {"cls", {"rsa_pem", str_t}, {"pqsig_public_b64", optional_str, none},
                      {"pqsig_level", PqsigLevel, L65}, {"require_pqc", bool_t, py::bool_(true)}},
                     py::str("HybridVerifier"),
                     "Create verifier from a PEM RSA key and a base64 ML-DSA key."));
    b.method(fn("verify", verifier_verify,
                {"self", {"message", bytes_t}, {"signature", HybridSignature}}, bool_t,
                "Verify a hybrid signature.\n"
                "\n"
                "Args:\n"
                "    message: Original message bytes\n"
                "    signature: HybridSignature to check\n"
                "\n"
                "Returns:\n"
                "    True if the signature is valid, False otherwise"));
    b.method(fn("verify_dict", verifier_verify_dict,
                {"self", {"message", bytes_t}, {"signature_dict", dict_str_str}}, bool_t,
                "Verify a hybrid signature given as a dictionary."));
    m.set("HybridVerifier", b.plain());
  }
}
