"""Which road an operation took: the Python functions it ran."""
import sys
import types


def python_calls(fn, *args, **kwargs):
    """The qualified names of the Python functions that fn(*args, **kwargs) runs,
    in order, whoever calls them (native code included)."""
    seen = []

    def profile(frame, event, arg):
        if event == "call":
            seen.append(frame.f_code.co_qualname)

    old = sys.getprofile()
    sys.setprofile(profile)
    try:
        fn(*args, **kwargs)
    finally:
        sys.setprofile(old)
    return seen


def module_proxy(module):
    """A module of another identity with the same attributes: a module that
    names it takes the general road, which behaves as with the module itself."""
    proxy = types.ModuleType(module.__name__)
    proxy.__dict__.update({k: v for k, v in vars(module).items() if k != "__name__"})
    return proxy
