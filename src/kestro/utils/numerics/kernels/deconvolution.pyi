from typing_extensions import Buffer

import numpy as np
from numpy.typing import NDArray

SparseResponse = tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]

def ML_EM_cy(
    y: NDArray[np.float64],
    offsets: NDArray[np.int64] | None,
    indices: NDArray[np.int32] | None,
    values: NDArray[np.float64] | None,
    sensitivity: NDArray[np.float64] | None,
    iterations: int = 30,
    reg_tikhonov: bool | None = False,
    reg_tikhonov_lambda: float = 0.001,
    use_sensitivity: bool | None = False,
) -> NDArray[np.float64]: ...
def build_gaussian_response(
    axis: Buffer | NDArray[np.float64] | None,
    sigma: Buffer | NDArray[np.float64] | None,
    nsigma: float = 5.0,
) -> SparseResponse: ...
def richardson_lucy_cy(
    x: NDArray[np.float64],
    y: NDArray[np.float64],
    k: float,
    sensitivity: NDArray[np.float64],
    iterations: int = 30,
    reg_tikhonov: bool | None = False,
    reg_tikhonov_lambda: float = 0.001,
    use_sensitivity: bool | None = False,
) -> NDArray[np.float64]: ...
