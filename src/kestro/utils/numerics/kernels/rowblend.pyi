import numpy as np
from numpy.typing import NDArray

def calculate_regions(E_p: float, max_value: float, has_escape_peaks: bool | None) -> list[float]: ...
def rowblend_cy(
    response_matrix: NDArray[np.float64],
    ref_indices: NDArray[np.float64],
    ref_E_axis: NDArray[np.float64],
    requested_indices: NDArray[np.float64],
    requested_E_axis: NDArray[np.float64],
) -> tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64]]: ...
