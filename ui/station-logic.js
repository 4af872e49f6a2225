/* Derivations behind the dimensioning station panels; they arrive with the
 * station view. */
'use strict';

const StationLogic = Object.freeze({});
