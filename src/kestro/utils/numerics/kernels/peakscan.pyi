from typing_extensions import Buffer

import numpy as np
from numpy.typing import NDArray

def peakscan_peak_search_cy(
    y_d2: Buffer | NDArray[np.float64],
) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...
