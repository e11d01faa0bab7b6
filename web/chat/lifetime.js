// The chat client's lifetime: from init() to destroy().
import { createLifetime } from '../shared/lifetime.js';

export const life = createLifetime();
