"""Instances made without __init__ (`cls.__new__(cls)`) are refused, never read.

Such an instance has no C++ object behind it. Every method and property of every class of the
module, and every parameter that takes one of the module's records, must end with the argument
error when given one; the store must not be called. The lists of methods, properties and
parameters come from the classes themselves (their attributes and generated signatures), so a
method added later is covered without touching this file.
"""
import re

import pytest

import _pyzvo

CLASSES = [_pyzvo.KeyInfo, _pyzvo.ReplicateConfig, _pyzvo.LocalConfig, _pyzvo.MetaConfig,
           _pyzvo.MetaService, _pyzvo.DistributedObjectStore]
RECORDS = {f"_pyzvo.{cls.__name__}": cls for cls in CLASSES}

# Attributes that are not the class's own interface: the binding layer's cross-module hook
# (it reads no member), the constructor (which makes the object) and plain class data.
NOT_INTERFACE = {"_pybind11_conduit_v1_", "__init__", "__module__", "__doc__", "__dict__",
                 "__weakref__"}


def unconstructed(cls):
    return cls.__new__(cls)


def constructed(cls):
    """A working instance; KeyInfo has no constructor, the store makes them."""
    if cls is _pyzvo.KeyInfo:
        return _pyzvo.DistributedObjectStore().get_key_info("k")
    return cls()


# ---- arguments from the generated signatures -----------------------------------------------

def _split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        parts.append(text[start:].strip())
    return parts


def parameters(function):
    """[(name, annotation, has_default)] from the signature line the binding layer generates,
    `self` left out."""
    first_line = function.__doc__.split("\n", 1)[0]
    inner = first_line[first_line.index("(") + 1:first_line.rindex(") ->")]
    out = []
    for part in _split_top_level(inner):
        name, _, rest = part.partition(": ")
        annotation, _, default = rest.partition(" = ")
        if name != "self":
            out.append((name, annotation, bool(default)))
    return out


def sample(annotation):
    """A value that converts for a parameter of this annotation."""
    sequence = re.fullmatch(r"collections\.abc\.Sequence\[(.*)\]", annotation)
    if sequence:
        return [sample(sequence.group(1))]
    if annotation in RECORDS:
        return constructed(RECORDS[annotation])
    return {
        "str": "k",
        "bool": True,
        "typing.SupportsInt | typing.SupportsIndex": 8,
        "typing_extensions.Buffer": b"v",
    }[annotation]


def arguments(function):
    """Positional arguments for every parameter without a default."""
    return [sample(annotation) for _, annotation, has_default in parameters(function)
            if not has_default]


# ---- the interface of each class ------------------------------------------------------------

def instance_methods():
    for cls in CLASSES:
        for name, attr in vars(cls).items():
            if name in NOT_INTERFACE or isinstance(attr, (property, staticmethod)):
                continue
            assert callable(attr), f"{cls.__name__}.{name} is neither method nor property"
            yield pytest.param(cls, name, id=f"{cls.__name__}.{name}")


def properties():
    for cls in CLASSES:
        for name, attr in vars(cls).items():
            if isinstance(attr, property):
                yield pytest.param(cls, name, id=f"{cls.__name__}.{name}")


def record_parameters():
    """(class, method, parameter position) for every parameter that takes one of the records,
    static methods included."""
    for cls in CLASSES:
        for name, attr in vars(cls).items():
            if name in NOT_INTERFACE or isinstance(attr, property):
                continue
            function = getattr(cls, name)
            for position, (param, annotation, _) in enumerate(parameters(function)):
                if annotation in RECORDS:
                    yield pytest.param(cls, name, position, RECORDS[annotation],
                                       id=f"{cls.__name__}.{name}.{param}")


def test_the_sweeps_reach_every_class():
    swept = [p.values for p in list(instance_methods()) + list(properties())]
    classes = {values[0] for values in swept} | {p.values[0] for p in record_parameters()}
    assert classes == set(CLASSES)
    store_methods = {name for cls, name in swept if cls is _pyzvo.DistributedObjectStore}
    assert {"setup", "close", "put", "get_batch", "batch_copy_layers"} <= store_methods
    assert len(store_methods) == 31  # every method but __init__


@pytest.mark.parametrize("cls,name", list(instance_methods()))
def test_method_on_an_unconstructed_instance_is_an_argument_error(probe, cls, name):
    method = getattr(cls, name)
    args = arguments(method)
    probe.reset()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        method(unconstructed(cls), *args)
    assert probe.store_calls() == []
    # The same arguments suit a constructed instance: the self argument alone was refused.
    method(constructed(cls), *args)


@pytest.mark.parametrize("cls,name", list(properties()))
def test_property_of_an_unconstructed_instance_is_an_argument_error(probe, cls, name):
    prop = vars(cls)[name]
    blank = unconstructed(cls)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        prop.fget(blank)
    value = prop.fget(constructed(cls))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        prop.fset(blank, value)
    prop.fset(constructed(cls), value)


@pytest.mark.parametrize("cls,name,position,record", list(record_parameters()))
def test_unconstructed_record_argument_is_an_argument_error(probe, cls, name, position, record):
    # Parameters without a default come first, so `position` also indexes arguments().
    function = getattr(cls, name)
    args, keywords = arguments(function), {}
    param, _, has_default = parameters(function)[position]
    if has_default:
        keywords[param] = unconstructed(record)
    else:
        args[position] = unconstructed(record)
    target = [] if isinstance(vars(cls)[name], staticmethod) else [constructed(cls)]
    probe.reset()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(*target, *args, **keywords)
    assert [c["op"] for c in probe.calls() if c["op"] != "Construct"] == []
    function(*target, *arguments(function))  # with a constructed record the call goes through


@pytest.mark.parametrize("convert", [str, repr], ids=["str", "repr"])
def test_text_form_of_an_unconstructed_key_info_is_an_argument_error(convert):
    with pytest.raises(TypeError):
        convert(unconstructed(_pyzvo.KeyInfo))


# (class, a check that the instance works) for the classes that have a constructor.
WORKS = [
    (_pyzvo.ReplicateConfig, lambda obj, probe: obj.replicaNum == 1),
    (_pyzvo.LocalConfig, lambda obj, probe: str(obj) == str(_pyzvo.LocalConfig())),
    (_pyzvo.MetaConfig, lambda obj, probe: str(obj) == str(_pyzvo.MetaConfig())),
    (_pyzvo.DistributedObjectStore,
     lambda obj, probe: obj.put("k", b"v") == 0 and probe.only_call("Put")["key"] == b"k"),
]


@pytest.mark.parametrize("cls,works", WORKS, ids=[w[0].__name__ for w in WORKS])
def test_init_after_new_makes_a_working_instance(probe, cls, works):
    blank = unconstructed(cls)
    blank.__init__()
    assert works(blank, probe)


def test_dropping_unconstructed_instances_touches_no_handle(probe):
    for cls in CLASSES:
        unconstructed(cls)
    assert probe.handle_counts() == (0, 0)
