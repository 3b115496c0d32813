# Stubs of vesk._native, the vesk package's own extension module.

from collections.abc import Buffer, Sequence
from typing import Any

from _vesk import Program

def version() -> str: ...
def heights_audit(gcode: str) -> str: ...
def feature_matrix_bytes(program_json: str) -> tuple[int, int, bytes]: ...
def program_feature_matrix_bytes(program: Program) -> tuple[int, int, bytes]: ...
def parse_gcode_spans(gcode: str) -> tuple[str, bytes]: ...
def order_blocks(
    x0: int,
    y0: int,
    blocks: Sequence[tuple[int, int, int, int, bool, int]] | Buffer,
    *,
    seed: int = 0,
    max_evals: int = 0,
    budget_s: float = 0.0,
    local_search: bool = True,
) -> dict[str, Any]: ...
