"""LocalConfig from a plain mapping of settings, as engines pass them (vLLM's
`kv_connector_extra_config`, LMCache's `extra_config`).

Every `LocalConfig` member is accepted under its own name. Values are converted to the member's
type: booleans from `True`/`False` or the text `true`/`false`/`1`/`0`/`yes`/`no`/`on`/`off`,
integers from ints or decimal text, sizes and paths as text (`"4GB"`, `1073741824`). A name that
is no member, or a value that does not convert, raises `ValueError` naming it, before any store is
made. Names the caller handles itself (the connector's own options) are passed in `own` and
returned apart.
"""

from __future__ import annotations

from typing import Any, Dict, Iterable, Mapping, Tuple

import _pyzvo

_TRUE = {"1", "true", "yes", "on"}
_FALSE = {"0", "false", "no", "off"}


def member_names() -> list:
    """The settable members of LocalConfig, in name order."""
    return sorted(name for name, value in vars(_pyzvo.LocalConfig).items()
                  if isinstance(value, property) and value.fset is not None)


def _convert(name: str, current: Any, value: Any) -> Any:
    if isinstance(current, bool):
        if isinstance(value, bool):
            return value
        if isinstance(value, int) and value in (0, 1):
            return bool(value)
        if isinstance(value, str) and value.strip().lower() in _TRUE | _FALSE:
            return value.strip().lower() in _TRUE
        raise ValueError(f"{name}: expected a boolean, got {value!r}")
    if isinstance(current, int):
        if isinstance(value, bool):
            raise ValueError(f"{name}: expected an integer, got {value!r}")
        if isinstance(value, int):
            return value
        if isinstance(value, str) and value.strip().lstrip("-").isdigit():
            return int(value.strip())
        raise ValueError(f"{name}: expected an integer, got {value!r}")
    if isinstance(value, bool) or not isinstance(value, (str, int)):
        raise ValueError(f"{name}: expected text, got {value!r}")
    return str(value)


def local_config(settings: Mapping[str, Any], own: Iterable[str] = ()
                 ) -> Tuple["_pyzvo.LocalConfig", Dict[str, Any]]:
    """(LocalConfig with `settings` applied, the settings named in `own`)."""
    own = set(own)
    config = _pyzvo.LocalConfig()
    members = set(member_names())
    mine: Dict[str, Any] = {}
    for name, value in settings.items():
        if name in own:
            mine[name] = value
            continue
        if name not in members:
            raise ValueError(f"unknown store setting {name!r}; LocalConfig members are: "
                             + ", ".join(sorted(members)))
        converted = _convert(name, getattr(config, name), value)
        try:
            setattr(config, name, converted)
        except (TypeError, ValueError) as err:
            raise ValueError(f"{name}: {value!r} does not fit: {err}") from None
    return config, mine
